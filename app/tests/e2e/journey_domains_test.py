"""Journey: a signed-in user claims a subdomain and connects a custom domain from the Domains
view; a name another account holds is refused with the view's text."""
import os

from fixture import EMAIL, Journey, main, wait_for

OTHER = "sam@kelvo.test"
TAKEN = "sams-site"
SUBDOMAIN = "maya-site"
DOMAIN = "www.maya.test"
# What the stand-in answers as the target of a custom domain's CNAME.
CNAME_TARGET = "sites.kelvo.test"


class DomainsJourney(Journey):
    def setUp(self):
        super().setUp()
        self.service.create_account()
        # Another account already holds a subdomain and a custom domain.
        token = self.service.create_account(OTHER, "another horse 7")["data"]["access_token"]
        self.service.api("POST", "/api/sync/claim-subdomain", {"subdomain": TAKEN}, token)
        self.service.api("POST", "/api/sync/claim-custom-domain", {"domain": "www.sam.test"}, token)

    def message(self, role):
        return wait_for(f"a {role} message", lambda: self.messages(role))

    def submit(self, field, value, button):
        self.fill(field, value)
        self.click(button)

    def open_domains(self):
        self.navigate("Domains")
        self.wait_text("Point your domain's CNAME to")

    def test_claim_a_subdomain_and_a_custom_domain(self):
        self.opened_path = os.path.join(self.home, "opened.txt")
        self.launch({"KELVO_TEST_OPENED": self.opened_path})
        self.sign_in()
        self.wait_text(EMAIL)
        self.open_domains()
        self.assertIn(f"Point your domain's CNAME to {CNAME_TARGET}.", self.text())
        self.assertEqual(self.messages("alert") + self.messages("status"), [])
        self.find("Claim")
        self.find("Connect")
        self.shot("domains")

        # Names the service refuses: held by another account.
        self.submit("#subdomain", TAKEN, "Claim")
        self.assertEqual(self.message("alert"), ["This subdomain is already taken. Please try another."])
        self.submit("#custom-domain", "www.sam.test", "Connect")
        wait_for("two refusals", lambda: len(self.messages("alert")) == 2)
        # The service's wording names neither "already taken" nor "exists": the view says it in
        # one sentence with the service's own message, never the request path's text.
        self.assertEqual(self.messages("alert")[1],
                         "Could not connect the domain: Domain is already connected to another account.")
        self.assertIsNone(self.service("subdomain", EMAIL))
        self.assertIsNone(self.service("custom-domain", EMAIL))

        self.submit("#subdomain", SUBDOMAIN, "Claim")
        wait_for("the subdomain claimed",
                 lambda: f"Successfully claimed {SUBDOMAIN}.kelvo.example" in self.messages("status"))
        self.assertEqual(self.service("subdomain", EMAIL), SUBDOMAIN)
        self.find("Change")

        self.submit("#custom-domain", DOMAIN.upper(), "Connect")
        wait_for("the domain connected", lambda: f"Successfully connected {DOMAIN}" in self.messages("status"))
        self.assertEqual(self.service("custom-domain", EMAIL), DOMAIN)
        self.assertIn(f"Point your domain's CNAME to {CNAME_TARGET}.", self.text())
        self.assertIn("Status: pending", self.text())
        self.assertEqual(self.messages("alert"), [])
        self.shot("domains-claimed")

        self.assertIn("Waiting for your DNS record.", self.text())

        # "Visit" opens the site outside the application; while the custom domain waits for
        # its DNS record, the dashboard links to the subdomain, which works.
        self.click("Visit", tag="a")
        wait_for("the site opened", lambda: self.opened(self.opened_path))
        self.assertEqual(self.opened(self.opened_path), [f"https://{SUBDOMAIN}.kelvo.example/"])
        self.navigate("Dashboard")
        self.wait_text(f"https://{SUBDOMAIN}.kelvo.example")
        self.assertNotIn(f"https://{DOMAIN}", self.text())

        # Back in the view, the claims fill the fields.
        self.open_domains()
        fields = self.js("return ['subdomain', 'custom-domain'].map((id) => document.getElementById(id).value)")
        self.assertEqual(fields, [SUBDOMAIN, DOMAIN])
        self.assertIn("Status: pending", self.text())


if __name__ == "__main__":
    main()
