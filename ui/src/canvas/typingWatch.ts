// Text typed in place reaches the canvas's components only when its editing ends; until then
// the page serialises as it was. It is an edit from its first character all the same: a quit
// before the editing ends must know that something would be lost.
export class TypingWatch {
  private typed = false;
  private readonly listeners = new Set<(typing: boolean) => void>();

  // Characters were typed (deleted, pasted) in the element being edited, and its editing has
  // not ended yet.
  get typing(): boolean {
    return this.typed;
  }

  // The element being edited took input; `editing` says whether an element is being edited
  // in place at all (input elsewhere is none of the page's text).
  input(editing: boolean) {
    if (!editing || this.typed) return;
    this.set(true);
  }

  // The element being edited changed. Once none is, the typing has reached the components:
  // the page holds it (or it changed nothing), so it no longer counts on its own.
  editingChanged(editing: boolean) {
    if (editing || !this.typed) return;
    this.set(false);
  }

  subscribe(listener: (typing: boolean) => void): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }

  private set(typing: boolean) {
    this.typed = typing;
    for (const l of [...this.listeners]) l(typing);
  }
}
