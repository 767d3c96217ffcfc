import { EditorView } from "./editor/EditorView";

export function VisualEditorView(props: { onAuthError: (error: unknown) => void }) {
  return <EditorView onAuthError={props.onAuthError} />;
}
