// The toolbar placed for an editor: tracks the selection and hands the actions to the bar,
// floating centred near the bottom of the editor area; the spacing handles go with it.
import type { ModelEditor } from "../../../canvas/model";
import { useEditorStore, type EditorStore } from "../../../editor/editorStore";
import { SpacingHandles } from "../overlay/SpacingHandles";
import { ElementToolbar } from "./ElementToolbar";
import type { PageOption } from "./rules";
import { useElementSelection } from "./selection";

export function ToolbarHost(props: {
  editor: ModelEditor | null;
  // The toolbar acts on the component the store holds as selected.
  store: EditorStore;
  pageOptions: PageOption[];
  loadFont?: (family: string) => void;
}) {
  const selected = useEditorStore(props.store, (s) => s.selectedComponent);
  const { state, actions } = useElementSelection(props.editor, selected, { loadFont: props.loadFont });
  if (!state.component || !actions) return null;
  return (
    <>
    <SpacingHandles
      editor={props.editor}
      selectedComponent={state.component}
      onDragChange={(dragging) => props.store.setDragging(dragging)}
    />
    <div className="pointer-events-none absolute inset-x-0 bottom-6 z-30 flex justify-center px-3">
      <ElementToolbar
        isVisible
        selectedComponent={state.component}
        componentType={state.componentType}
        computedStyle={state.computedStyle}
        gridSettings={state.gridSettings}
        imageSettings={state.imageSettings}
        linkSettings={state.linkSettings}
        pageOptions={props.pageOptions}
        {...actions}
      />
    </div>
    </>
  );
}
