import { Placeholder } from "./Placeholder";

export function DomainsView(_props: { onAuthError: (error: unknown) => void }) {
  return <Placeholder title="Domains" />;
}
