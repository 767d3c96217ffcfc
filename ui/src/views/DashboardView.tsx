import { Placeholder } from "./Placeholder";

export interface DashboardViewProps {
  email: string | null;
  onNavigateToSubdomain: () => void;
  onAuthError: (error: unknown) => void;
}

export function DashboardView(_props: DashboardViewProps) {
  return <Placeholder title="Dashboard" />;
}
