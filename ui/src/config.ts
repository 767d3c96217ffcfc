// Build-time settings of the interface. Every built-in address points at the local machine
// except in a release build (KELVO_UI_RELEASE=1), so no trial or test sends a request, or a
// token, to a host nobody here controls. Names under .example are reserved and never resolve.
import { invoke } from "./lib/bridge";

const release = import.meta.env.KELVO_UI_RELEASE === "1";

// Domain of the service's website: sites are published at https://<subdomain>.<siteDomain>.
export const siteDomain = "kelvo.example";

// The service address of the user's settings (`api_base_url`, without trailing slashes): the
// only place the interface's own request, and the access token with it, may go.
export const serviceAddress = () => invoke<string>("app.api_base_url");

// Origin of the account page (path /account on it), which takes the access token: the
// service's website in a release build, else the origin of the settings' service address
// (the local stand-in), never an address no setting names.
export async function accountPageOrigin(): Promise<string> {
  if (release) return `https://${siteDomain}`;
  return new URL(await serviceAddress()).origin;
}

// Host a custom domain's CNAME points to when the service's record names none.
export const defaultCnameTarget = "cname.kelvo.example";
