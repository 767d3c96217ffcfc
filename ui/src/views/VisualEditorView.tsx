import { EditorView } from "./editor/EditorView";

export function VisualEditorView(props: {
  onAuthError: (error: unknown) => void;
  onLeaveGuard?: (confirmLeave: (() => Promise<boolean>) | null) => void;
}) {
  return <EditorView onAuthError={props.onAuthError} onLeaveGuard={props.onLeaveGuard} />;
}
