import { Placeholder } from "./Placeholder";

export function VisualEditorView(_props: { onAuthError: (error: unknown) => void }) {
  return <Placeholder title="Visual Editor" />;
}
