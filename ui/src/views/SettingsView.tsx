import { Placeholder } from "./Placeholder";

export interface SettingsViewProps {
  email: string | null;
  onLogout: () => Promise<void>;
}

export function SettingsView(_props: SettingsViewProps) {
  return <Placeholder title="Settings" />;
}
