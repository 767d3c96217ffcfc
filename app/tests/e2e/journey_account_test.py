"""Journey: a new user signs up, signs out, signs in again, signs out; a wrong password is
refused on the sign-in card."""
import json
import os
import stat

from fixture import EMAIL, PASSWORD, Journey, main, wait_for

SIGN_IN_CARD = "Sign in to your Kelvo account to continue"
SIGN_UP_CARD = "Enter your details to get started with Kelvo"


class AccountJourney(Journey):
    def on_sign_in_card(self):
        self.wait_text(SIGN_IN_CARD)
        self.assertEqual(self.driver.find_elements("css selector", "nav[aria-label=Main]"), [],
                         "the rail of a signed-in window is still there")

    def on_dashboard(self, greeting="Welcome back"):
        self.wait_text(EMAIL)
        self.assertIn(greeting, self.text())
        self.assertNotIn(SIGN_IN_CARD, self.text())

    def sign_out(self):
        self.navigate("Settings")
        self.wait_text("Manage your Kelvo app preferences")
        self.click("Sign Out")
        self.on_sign_in_card()
        self.assertFalse(os.path.exists(self.credentials_path), "credentials.json is left after sign-out")

    def assert_signed_in_on_disk(self):
        with open(self.credentials_path) as f:
            stored = json.load(f)
        self.assertEqual(stored["email"], EMAIL)
        self.assertEqual(stat.S_IMODE(os.stat(self.credentials_path).st_mode), 0o600)

    def test_sign_up_sign_out_sign_in_and_a_wrong_password(self):
        self.launch()
        self.on_sign_in_card()
        self.shot("sign-in")

        # Sign up; a confirmation that differs is refused before anything is sent.
        self.click("Sign up")
        self.wait_text(SIGN_UP_CARD)
        self.assertIn("Create an account", self.text())
        self.shot("sign-up")
        self.fill("#email", EMAIL)
        self.fill("#password", PASSWORD)
        self.fill("#confirmPassword", PASSWORD + "!")
        self.click("Create Account")
        self.assertEqual(self.card_alert(), ["Passwords do not match"])
        self.assertEqual(self.service("requests", "POST", "/api/auth/signup"), [])

        self.fill("#confirmPassword", PASSWORD)
        self.click("Create Account")
        # A new account is greeted as new.
        self.on_dashboard("Welcome to Kelvo")
        self.assertEqual(self.service("requests", "POST", "/api/auth/signup"), ["POST /api/auth/signup"])
        self.assert_signed_in_on_disk()
        # What a new user sees first: no folder yet, the debug log off as it is by default.
        self.wait_text("Select your site folder")
        self.assertNotIn("No logs yet...", self.text())
        self.shot("dashboard-empty")

        self.service("clear-requests")
        self.sign_out()
        self.assertEqual(self.service("requests", "POST", "/api/auth/logout"), ["POST /api/auth/logout"])
        # The account lives on at the service: another client signs in with it.
        reply = self.service.api("POST", "/api/auth/login", {"email": EMAIL, "password": PASSWORD})
        self.assertTrue(reply["data"]["access_token"].startswith("at_"), reply)

        # Back with the same account, then out again.
        self.sign_in()
        self.on_dashboard()
        self.assert_signed_in_on_disk()
        self.sign_out()

        # A wrong password: its text on the card, and the user stays there, signed out.
        self.sign_in(password="wrong horse 42")
        self.assertEqual(self.card_alert(), ["Invalid email or password"])
        self.on_sign_in_card()
        self.assertEqual(self.find("Sign In").get_attribute("disabled"), None)
        self.assertFalse(os.path.exists(self.credentials_path))
        self.shot("sign-in-error")
        self.quit_app()
        self.assertFalse(os.path.exists(self.credentials_path))
        self.assertEqual(self.files_holding(PASSWORD.encode()), [], "the password is kept on disk")

    def test_a_signed_in_restart_draws_the_dashboard_while_the_check_is_held(self):
        self.service.create_account()
        self.launch()
        self.sign_in()
        self.on_dashboard()
        wait_for("the session remembered for the next start",
                 lambda: self.js("return localStorage.getItem('kelvo-last-email')") == EMAIL)
        self.quit_app()

        # Credentials without the user id (as an older client wrote them): the start-up check
        # asks the service for it, and the service holds every such answer.
        stored = self.stored_credentials()
        stored.pop("user_id", None)
        with open(self.credentials_path, "w") as f:
            json.dump(stored, f)
        self.service("gate", "GET", "/api/status", "status", 1000)

        self.launch()
        # Well inside the client's 30 s request timeout, after which the check would answer
        # anyway: the dashboard is drawn while the check waits at the service.
        self.wait_text(EMAIL, timeout=20)
        self.assertTrue(self.driver.find_elements("css selector", "nav[aria-label=Main]"))
        self.assertGreaterEqual(self.service("gate-arrivals", "status"), 1)
        self.assertNotIn(SIGN_IN_CARD, self.text())

        # The check answers: the same user, the dashboard stays.
        self.service("open-gate", "status")
        wait_for("the user id fetched and stored", lambda: "user_id" in self.stored_credentials())
        self.on_dashboard()
        self.quit_app()

    def stored_credentials(self):
        with open(self.credentials_path) as f:
            return json.load(f)

    def files_holding(self, secret):
        """The application's files (settings, data, caches) that hold `secret`."""
        found = []
        for top in ("config", "data", "cache"):
            for folder, _, names in os.walk(os.path.join(self.home, top)):
                for name in names:
                    path = os.path.join(folder, name)
                    with open(path, "rb") as f:
                        if secret in f.read():
                            found.append(os.path.relpath(path, self.home))
        return found

    def card_alert(self):
        return wait_for("a message on the card", lambda: self.messages("alert"))


if __name__ == "__main__":
    main()
