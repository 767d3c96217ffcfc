// What the user typed into an element of the canvas, as the page shows its text, for the notice
// of an edit that could not be placed; and the line ends of the source pane's text control.

const plain = (text: string) => text.replace(/\u00a0/g, " ");

// ---- what changed ----
// White space that the page collapses (runs of it shown as one space, none at a block's edges)
// is not part of an edit: a browser typing into such text rewrites it at will.

const COLLAPSIBLE = /[ \t\n\r\f]/;

// The text as the page shows it: each run of collapsible white space one space, none at the
// ends; with each character's start and end in the text.
function visible(text: string): { chars: string[]; start: number[]; end: number[] } {
  const out = { chars: [] as string[], start: [] as number[], end: [] as number[] };
  let i = 0;
  while (i < text.length) {
    if (!COLLAPSIBLE.test(text[i]!)) {
      out.chars.push(plain(text[i]!));
      out.start.push(i);
      out.end.push(++i);
      continue;
    }
    const from = i;
    while (i < text.length && COLLAPSIBLE.test(text[i]!)) i++;
    if (from > 0 && i < text.length) {
      out.chars.push(" ");
      out.start.push(from);
      out.end.push(i);
    }
  }
  return out;
}

interface TextChange {
  // The changed range of the old text, and the text that takes its place.
  from: number;
  to: number;
  inserted: string;
}

// The characters by which `after` differs from `before`, taken character by character.
function exactChange(before: string, after: string): TextChange {
  const shorter = Math.min(before.length, after.length);
  let p = 0;
  while (p < shorter && before[p] === after[p]) p++;
  let s = 0;
  while (s < shorter - p && before[before.length - 1 - s] === after[after.length - 1 - s]) s++;
  return { from: p, to: before.length - s, inserted: after.slice(p, after.length - s) };
}

// The characters by which `after` differs from `before` as the page shows them. Where the
// browser left the white space around the typed text alone, that is the exact change; where it
// dropped or rewrote some, the change is found on the shown characters, and its edges then take
// in the white space that both texts share there.
function shownChange(before: string, after: string): TextChange | null {
  const exact = exactChange(before, after);
  if (!/[ \t\n\r\f]/.test(before.slice(exact.from, exact.to))) return exact;
  const b = visible(before);
  const a = visible(after);
  const shorter = Math.min(b.chars.length, a.chars.length);
  let p = 0;
  while (p < shorter && b.chars[p] === a.chars[p]) p++;
  let s = 0;
  while (s < shorter - p && b.chars[b.chars.length - 1 - s] === a.chars[a.chars.length - 1 - s]) s++;
  if (p === b.chars.length && p === a.chars.length) return null;
  // Shown text added between two blocks could be read as the end of the one or the start of
  // the other; the exact change tells: typed text that begins with white space ends the first.
  if (p + s === b.chars.length && /^[ \t\n\r\f]/.test(exact.inserted)) {
    let q = p;
    while (q > 0 && b.chars[q - 1] === a.chars[q - 1 + a.chars.length - b.chars.length]) {
      q--;
      if (a.chars[q] === " ") {
        s += p - q;
        p = q;
      }
    }
  }
  // Where a range of shown characters begins and ends in its text; an empty range sits right
  // after the character before it.
  const range = (v: typeof b, from: number, to: number): [number, number] => {
    if (to > from) return [v.start[from]!, v.end[to - 1]!];
    const at = from > 0 ? v.end[from - 1]! : (v.start[0] ?? 0);
    return [at, at];
  };
  let [from, to] = range(b, p, b.chars.length - s);
  let [newFrom, newTo] = range(a, p, a.chars.length - s);
  // White space typed before the change is kept where both texts have it.
  while (newFrom < newTo && from < before.length && before[from] === after[newFrom]) {
    if (from >= to && !COLLAPSIBLE.test(before[from]!)) break;
    from++;
    newFrom++;
    to = Math.max(to, from);
  }
  while (to > from && newTo > newFrom && before[to - 1] === after[newTo - 1]) {
    to--;
    newTo--;
  }
  return { from, to, inserted: after.slice(newFrom, newTo) };
}

// typedText() - what the user typed into a text that showed `before` and now shows `after`.
export function typedText(before: string, after: string): string {
  return (shownChange(before, after)?.inserted ?? "").trim();
}

// ---- line ends ----
// A text control shows every CR LF as LF. The file keeps its own line ends: offsets from the
// control are mapped onto the file's text, and typed line ends take the file's style.

export function viewText(text: string): string {
  return text.replace(/\r\n/g, "\n");
}

// Offset in the file's text of an offset in its shown (LF-only) text.
export function fileOffset(text: string, shownOffset: number): number {
  let shown = 0;
  let i = 0;
  while (shown < shownOffset && i < text.length) {
    i += text[i] === "\r" && text[i + 1] === "\n" ? 2 : 1;
    shown++;
  }
  return i;
}

// Offset in the shown text of an offset in the file's text.
export function shownOffset(text: string, fileOffsetValue: number): number {
  let crs = 0;
  for (let i = 0; i < fileOffsetValue && i < text.length; i++) if (text[i] === "\r" && text[i + 1] === "\n") crs++;
  return fileOffsetValue - crs;
}

export function lineEndOf(text: string): "\r\n" | "\n" {
  return text.includes("\r\n") ? "\r\n" : "\n";
}
