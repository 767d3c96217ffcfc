// Differential test of Kelvo's page patching against parse5, which implements the current
// HTML parsing and serialisation algorithms.
//
//   node differential.mjs PATH/TO/html_patch_tool            the test (exit 1 on a mismatch)
//   node differential.mjs --bench PATH/TO/html_patch_tool    one 200 KB page, both sides timed
//
// For every generated patch case: the tool's patched page, parsed by parse5, must have the
// tree of parse5's own patch (parse, replace the element's children by the fragment parsed
// in its context, serialise, parse); where the page around the element is written cleanly,
// every byte outside the element's content must be unchanged. For every generated whole
// document: the tool's serialisation, parsed by parse5, must have the tree of the document.
import { spawnSync } from 'node:child_process';
import { parse, serialize, Parser, defaultTreeAdapter as tree } from 'parse5';

const opts = { scriptingEnabled: false }; // gumbo parses with scripting off
const SEED = Number(process.env.KELVO_DIFF_SEED ?? 20261216);

// ---- deterministic randomness ------------------------------------------------------------
function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const random = rng(SEED);
const pick = (list) => list[Math.floor(random() * list.length)];
const some = (list, max) => Array.from({ length: 1 + Math.floor(random() * max) }, () => pick(list)).join('');

// ---- corpus --------------------------------------------------------------------------------
// Pieces of content: what a Markdown renderer writes, plus the awkward cases.
const FRAGMENTS = [
  '<p>Hello &amp; world</p>\n',
  '<h2 id="x">Heading &lt;2&gt;</h2>\n',
  '<table>\n<thead>\n<tr>\n<th>a</th>\n<th align="right">b</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>1</td>\n<td>2</td>\n</tr>\n</tbody>\n</table>\n',
  '<tr><td>row</td></tr>', '<td>cell</td><td>two', '<th>h</th>', '<tbody><tr><td>b</td></tr></tbody>',
  '<caption>cap</caption>', '<col span=2>',
  '<script>if (a < b && c) { x = "&amp;"; }</script>', '<script>never closed </div> <p>',
  '<style>a > b { content: "&lt;" }</style>', '<textarea>unclosed <b>&amp;', '<textarea>\nkept</textarea>',
  '<title>t &amp; <b></title>', '<pre>\n\nx</pre>', '<listing>\nl</listing>',
  '<svg viewBox="0 0 1 1"><circle r="1"/><clippath></clippath><foreignObject><p>in</p></foreignObject></svg>',
  '<math><mi>x</mi><mo>=</mo><annotation-xml><svg><g/></svg></annotation-xml></math>',
  '<my-widget data-a=1>custom <my-part>x</my-part></my-widget>', '<x-y>a</x-y>',
  'caf\u00e9 \u20ac \u{1F600} \u00a0 nbsp', '&lt;b&gt; &copy; &notanentity; &amp &#x41; &#0;',
  '</>', '</p>', '</div>', '</foo-bar>', '</></>', '<input disabled disabled name=q>', '<img a=1 A=2 a b=3>',
  '<b>bold <i>both</b> italic</i>', '<p>unclosed <em>em', '<!-- c -- x -->', '<!---->',
  'text "quotes" \'apos\'', '<a href="/x?a=1&b=2">l</a>', '<ul><li>a<li>b</ul>', '<br/>', '<img src=x alt="a<b">',
  '<dl><dt>t<dd>d</dl>', '<select><option>o<option>p</select>', '<blockquote>\n<p>q</p>\n</blockquote>\n',
  '<input type="checkbox" checked="" disabled="" /> task', '<del>gone</del> <sup class="fn"><a href="#f">1</a></sup>',
];
// Old contents that stay inside their element.
const CLEAN_OLD = ['', 'old text', '<p>old &amp; <em>para</em></p>\n', '<!-- old -->', 'x<br>y', '<span>s</span>'];

// Target elements: the markup around the id-carrying element and what may go in it.
const TARGETS = [
  { open: '<div id="ID" class="chunk">', close: '</div>' },
  { open: '<section id="ID">', close: '</section>' },
  { open: '<p id="ID">', close: '</p>', old: ['old', 'a <b>b</b>'] },
  { open: '<table id="ID">', close: '</table>', old: ['<tr><td>o</td></tr>', '<tbody><tr><td>o</td></tr></tbody>'] },
  { open: '<table><tbody id="ID">', close: '</tbody></table>', old: ['<tr><td>o</td></tr>'] },
  { open: '<table><tr id="ID">', close: '</tr></table>', old: ['<td>o</td>'] },
  { open: '<table><tr><td id="ID">', close: '</td></tr></table>' },
  { open: '<script id="ID">', close: '</script>', old: ['var a = 1 < 2;', ''] },
  { open: '<style id="ID">', close: '</style>', old: ['p { color: red }'] },
  { open: '<textarea id="ID">', close: '</textarea>', old: ['t &amp; <b>'] },
  { open: '<pre id="ID">', close: '</pre>', old: ['\nline', 'x'] },
  { open: '<svg id="ID" viewBox="0 0 2 2">', close: '</svg>', old: ['<circle r="1"></circle>'] },
  { open: '<svg><g id="ID">', close: '</g></svg>', old: ['<rect width="1"></rect>', ''] },
  { open: '<math id="ID">', close: '</math>', old: ['<mi>x</mi>'] },
  { open: '<my-card id="ID" data-x="1">', close: '</my-card>' },
  { open: '<ul><li id="ID">', close: '</li></ul>' },
  { open: '<blockquote id="ID">', close: '</blockquote>' },
  { open: '<main><article id="ID">', close: '</article></main>' },
];
const TITLE_TARGET = { open: '<title id="ID">', close: '</title>', old: ['T &amp; t'], inHead: true };
// Targets without an end tag of their own: the whole page is written.
const IMPLIED = [
  { open: '<ul><li id="ID">', close: '<li>next</ul>' },
  { open: '<p id="ID">', close: '<div>next</div>' },
  { open: '<table><tr><td id="ID">', close: '<td>next</table>' },
];
// Markup around the target, written cleanly (no open formatting element, nothing moved).
const SURROUND = [
  '<nav><a href="/">Home</a> | <a href="/b?x=1&amp;y=2">B</a></nav>', '<p>Gr\u00fc\u00dfe \u20ac &copy; &nbsp;</p>',
  '<!-- comment -->', '<custom-el a="1">c</custom-el>', '</>', '</span>', '</foo-bar>', '<br>', '<hr/>',
  '<img src="/i.png" alt="pic">', '<P CLASS=loose>upper case &amp unquoted</P>', '<input disabled disabled name=q>',
  '<table><tr><td>1</td></tr></table>', '<svg><circle r="2"/></svg>', '<ul><li>a</li><li>b</li></ul>',
  '<search><p>s</p></search>', '<dialog open><p>d</p></dialog>', '<form action="/f"><p>f</p></form>',
  '<script>var s = "</div>";</script>', '<textarea>&lt;t&gt;</textarea>', '\n', '  ',
];
const HEAD = [
  '<meta charset="utf-8">', '<title>Page &amp; \u00e9</title>', '<style>body { margin: 0 }</style>',
  '<link rel="stylesheet" href="/s.css">', '<script>window.x = 1 < 2;</script>',
];

const STRAY_BEFORE_FOREIGN = /<\/><(svg|math)/i;

const FOREIGN_TARGET = /^<(svg|math)|<svg><g/;
// Known limits, each a case where gumbo 0.10 (ours) cannot be brought to today's rules:
// - the stray "</>" above, also before a foreign element inside the new content;
// - in svg or math, HTML content that leaves a formatting element open (misnested or
//   unclosed <b>, <em>) when foreign content resumes: the standard carries that element
//   on to later HTML content there, which a fragment parsed in pieces cannot; likewise
//   in table, tbody and tr, where gumbo puts later whitespace outside that element;
// - in svg or math, an end tag </p> or </br>, which gumbo ignores where the standard now
//   leaves foreign content (in the page itself too);
// - where the whole page must be written (no end tag of the element's own): the elements
//   gumbo 0.10 does not know (search, dialog), the newer select content, and text before
//   </form>, which gumbo moves after the form.
const TABLE_TARGET = /^<table id|<tbody id|<tr id/;
const OPEN_FORMATTING = (f) => f.includes('<b>bold <i>both</b>') || f.includes('<em>em');
function fragmentFits(target, fragment) {
  if (STRAY_BEFORE_FOREIGN.test(fragment)) return false;
  if (FOREIGN_TARGET.test(target.open) && fragment.includes('</>')) return false;
  if (TABLE_TARGET.test(target.open) && OPEN_FORMATTING(fragment)) return false;
  if (!FOREIGN_TARGET.test(target.open)) return true;
  return !OPEN_FORMATTING(fragment) && !/<\/(p|br)>/.test(fragment);
}

const OUTDATED = /<(search|dialog|form|select)/;

function page(target, inner, loose) {
  const surround = loose ? SURROUND.filter((s) => !OUTDATED.test(s)) : SURROUND;
  const head = some(HEAD, 3);
  const before = some(surround, 4);
  const after = some(surround, 4);
  const doctype = pick(['<!DOCTYPE html>\n', '<!doctype html>', '']);
  if (target.inHead) {
    const open = target.open + inner + target.close;
    return { prefix: `${doctype}<html lang="en"><head>${head}`, element: open, suffix: `</head><body>${before}</body></html>\n` };
  }
  return {
    prefix: `${doctype}<html lang="en"><head>${head}</head><body>${before}`,
    element: target.open + inner + target.close,
    suffix: `${after}</body></html>\n`,
  };
}

function corpus() {
  const cases = [];
  let n = 0;
  const add = (target, clean) => {
    const id = `c${n++}`;
    const t = { ...target, open: target.open.replace('ID', id) };
    let fragment = some(FRAGMENTS, 3);
    while (!fragmentFits(t, fragment)) fragment = some(FRAGMENTS, 3);
    let old = clean ? pick(t.old ?? CLEAN_OLD) : some(FRAGMENTS, 2);
    while (!fragmentFits(t, old) || (!clean && OUTDATED.test(old))) old = some(FRAGMENTS, 2);
    let p = page(t, old, !clean);
    // gumbo 0.10 cannot close a foreign element whose start tag follows a stray "</>" (its
    // tokenizer keeps the "</>" in the tag's text, which it then compares with the end
    // tag): the page's own tree is wrong there before any patch, so such pages are left out.
    while (STRAY_BEFORE_FOREIGN.test(p.prefix + p.element + p.suffix)) p = page(t, old, !clean);
    cases.push({
      kind: 'P', id, clean, fragment,
      page: p.prefix + p.element + p.suffix,
      before: p.prefix + t.open, after: t.close + p.suffix,
    });
  };
  for (let round = 0; round < 40; ++round) {
    for (const t of TARGETS) add(t, true);
    add(TITLE_TARGET, true);
    for (const t of IMPLIED) add(t, false);
    add(pick(TARGETS), false);
  }
  // Whole documents: the serialiser alone, on constructs gumbo builds as the standard does.
  const DOC_PARTS = FRAGMENTS.concat(SURROUND).filter((f) => !OUTDATED.test(f));
  for (let i = 0; i < 300; ++i) {
    const doc = pick(['<!DOCTYPE html>', '']) + some(HEAD, 2) + some(DOC_PARTS, 6);
    if (!STRAY_BEFORE_FOREIGN.test(doc)) cases.push({ kind: 'D', page: doc });
  }
  return cases;
}

// ---- the two sides -------------------------------------------------------------------------
const enc = new TextEncoder();
function field(s) {
  const bytes = enc.encode(s);
  return Buffer.concat([Buffer.from(`${bytes.length}\n`), bytes]);
}
function encodeCase(c) {
  const parts = [Buffer.from(c.kind), field(c.page)];
  if (c.kind === 'P') parts.push(field(c.id), field(c.fragment));
  return Buffer.concat(parts);
}

function runTool(tool, cases, extra = []) {
  const input = Buffer.concat(cases.map(encodeCase));
  const r = spawnSync(tool, extra, { input, maxBuffer: 1 << 30 });
  if (r.status !== 0) throw new Error(`${tool} failed (${r.status}): ${r.stderr}`);
  return r.stdout;
}

function decodeResults(out, count) {
  const results = [];
  let at = 0;
  for (let i = 0; i < count; ++i) {
    const flag = String.fromCharCode(out[at++]);
    if (flag === '0') {
      results.push(null);
      continue;
    }
    const nl = out.indexOf(10, at);
    const len = Number(out.subarray(at, nl).toString());
    results.push(out.subarray(nl + 1, nl + 1 + len).toString('utf8'));
    at = nl + 1 + len;
  }
  return results;
}

function findById(node, id) {
  for (const child of node.childNodes ?? []) {
    if (tree.isElementNode(child) && child.attrs.some((a) => a.name === 'id' && !a.prefix && a.value === id)) return child;
    const found = findById(child, id);
    if (found) return found;
  }
  return null;
}

// parse5's parseFragment, except that the fragment takes the page's quirks mode as the
// standard says (parse5 parses every fragment in no-quirks mode; in quirks mode a <table>
// does not close an open <p>).
function fragmentIn(doc, context, html) {
  const parser = Parser.getFragmentParser(context, opts);
  tree.setDocumentMode(parser.document, tree.getDocumentMode(doc));
  parser.tokenizer.write(html, true);
  return parser.getFragment();
}

function referencePatch(html, id, fragment) {
  const doc = parse(html, opts);
  const el = findById(doc, id);
  if (!el) return null;
  const holder = tree.getTemplateContent && el.tagName === 'template' && el.namespaceURI === 'http://www.w3.org/1999/xhtml'
    ? tree.getTemplateContent(el) : el;
  for (const c of [...holder.childNodes]) tree.detachNode(c);
  const frag = fragmentIn(doc, el, fragment);
  for (const c of [...frag.childNodes]) {
    tree.detachNode(c);
    tree.appendChild(holder, c);
  }
  return serialize(doc, opts);
}

const NS = { 'http://www.w3.org/2000/svg': 'svg ', 'http://www.w3.org/1998/Math/MathML': 'math ' };
function dump(node, depth = 0, out = []) {
  const pad = '| ' + '  '.repeat(depth);
  for (const c of node.childNodes ?? []) {
    if (tree.isElementNode(c)) {
      out.push(`${pad}<${NS[c.namespaceURI] ?? ''}${c.tagName}>`);
      const attrs = c.attrs.map((a) => `${a.prefix ? a.prefix + ' ' : ''}${a.name}="${a.value}"`).sort();
      for (const a of attrs) out.push(`${pad}  ${a}`);
      if (c.tagName === 'template' && !NS[c.namespaceURI]) dump(tree.getTemplateContent(c), depth + 2, out);
      dump(c, depth + 1, out);
    } else if (tree.isTextNode(c)) out.push(`${pad}"${c.value}"`);
    else if (tree.isCommentNode(c)) out.push(`${pad}<!-- ${c.data} -->`);
    else if (tree.isDocumentTypeNode(c)) out.push(`${pad}<!DOCTYPE ${c.name}>`);
  }
  return out.join('\n');
}
const treeOf = (html) => dump(parse(html, opts));

function firstDifference(a, b) {
  const la = a.split('\n');
  const lb = b.split('\n');
  for (let i = 0; i < Math.max(la.length, lb.length); ++i) {
    if (la[i] !== lb[i]) return `line ${i + 1}:\n    got:  ${la[i]}\n    want: ${lb[i]}`;
  }
  return '';
}

function endsRawTextEarly(c) {
  const raw = c.before.match(/<(script|style) id="c\d+">$/);
  return raw !== null && new RegExp(`</${raw[1]}[\\t\\n\\f\\r />]`, 'i').test(c.fragment);
}

// ---- test ------------------------------------------------------------------------------------
function test(tool) {
  const cases = corpus();
  const results = decodeResults(runTool(tool, cases), cases.length);
  const failures = [];
  let spliced = 0;
  cases.forEach((c, i) => {
    const got = results[i];
    const label = c.kind === 'P' ? `patch ${c.id} (${c.clean ? 'clean' : 'loose'})` : `document ${i}`;
    const fail = (why) => failures.push(`${label}: ${why}\n  page: ${JSON.stringify(c.page)}` +
      (c.kind === 'P' ? `\n  fragment: ${JSON.stringify(c.fragment)}` : '') + `\n  got: ${JSON.stringify(got)}`);
    if (c.kind === 'D') {
      // Against the reference's own round trip: a pre, textarea or listing whose text starts
      // with a line feed loses it there too (the standard serialiser does not double it).
      const d = firstDifference(treeOf(got), treeOf(serialize(parse(c.page, opts), opts)));
      if (d) fail(`tree differs from the document's, ${d}`);
      return;
    }
    if (endsRawTextEarly(c)) {
      // The reference writes the text and the element ends early; ours keeps the old text.
      if (got !== null) fail('script or style text holding its own end tag was written');
      return;
    }
    const want = referencePatch(c.page, c.id, c.fragment);
    if (got === null) {
      fail('no change reported');
      return;
    }
    const d = firstDifference(treeOf(got), treeOf(want));
    if (d) fail(`tree differs from the reference's patch, ${d}`);
    const kept = got.startsWith(c.before) && got.endsWith(c.after);
    if (kept) ++spliced;
    if (c.clean && !kept) fail('bytes outside the element changed');
  });
  const patches = cases.filter((c) => c.kind === 'P').length;
  console.log(`${cases.length} cases (${patches} patches, ${spliced} spliced into the page text, ` +
    `${cases.length - patches} whole documents), ${failures.length} failed`);
  for (const f of failures.slice(0, 20)) console.log(`FAIL ${f}`);
  return failures.length === 0 ? 0 : 1;
}

// ---- benchmark -------------------------------------------------------------------------------
function bench(tool) {
  let body = '';
  for (let s = 0; body.length < 200 * 1024; ++s) {
    if (s === 40) body += '<div id="intro" class="chunk"><p>Hello world</p></div>';
    body += `<section id="s${s}" class="block"><h2>Section ${s} &amp; more</h2><p>Lorem ipsum dolor sit amet, ` +
      `<em>consectetur</em> adipiscing elit <a href="/x/${s}">incididunt</a>. Gr\u00fc\u00dfe \u20ac.</p>` +
      `<ul><li>one</li><li>two</li></ul><table><tr><td>a</td><td>b</td></tr></table><!-- ${s} --></section>\n`;
  }
  const html = `<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><title>P</title></head><body><main>${body}</main></body></html>`;
  const fragment = '<p>Hello big world</p>\n<table>\n<thead>\n<tr>\n<th>a</th>\n</tr>\n</thead>\n</table>\n';
  const runs = 200;
  const c = { kind: 'P', page: html, id: 'intro', fragment };
  const [ours] = runTool(tool, [c], ['--time', String(runs)]).toString().trim().split(' ').map(Number);
  for (let i = 0; i < 20; ++i) referencePatch(html, 'intro', fragment); // warm the JIT
  const start = process.hrtime.bigint();
  for (let i = 0; i < runs; ++i) referencePatch(html, 'intro', fragment);
  const ref = Number(process.hrtime.bigint() - start) / 1e9 / runs;
  console.log(`page ${(Buffer.byteLength(html) / 1024).toFixed(0)} KiB, mean of ${runs} runs each`);
  console.log(`kelvo update_html_entry: ${(ours * 1000).toFixed(2)} ms`);
  console.log(`parse5 parse + fragment + serialise: ${(ref * 1000).toFixed(2)} ms`);
  console.log(`ratio (kelvo / parse5): ${(ours / ref).toFixed(2)}`);
  return 0;
}

const args = process.argv.slice(2);
if (args[0] === '--bench' && args[1]) process.exit(bench(args[1]));
if (args.length !== 1) {
  console.error('usage: node differential.mjs [--bench] PATH/TO/html_patch_tool');
  process.exit(2);
}
process.exit(test(args[0]));
