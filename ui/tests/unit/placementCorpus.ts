// Blocks of the shapes READMEs are made of, for the placement's property test.
export const CORPUS: string[] = [
  // Lists of links, tables of contents, nested and task lists.
  "- Fast\n- [Docs](https://example.org/docs)\n- Small",
  "- [Install](#install)\n- [Usage](#usage)\n  - [Options](#options)\n  - [API](#api)\n- [License](#license)",
  "1. [Getting started](docs/start.md)\n2. [Guides](docs/guides.md)\n3. Reference",
  "* one\n* two **bold** end\n* three *em*",
  "- [x] done task\n- [ ] open task with `code`\n- [ ] [linked task](https://x.example)",
  "- item\n\n  second paragraph of the item\n\n- next item",
  "- **Fast**: starts in under a second\n- **Small**: 2 kB gzipped\n- _Safe_: no eval",
  "+ Park behind the bakery\n+ Bikes go in the yard\n  + Locks are free\n+ Ask at the counter",
  // Tables with links and code.
  "| Option | Default | Description |\n|---|---|---|\n| `port` | `8080` | The [port](https://x.example/port) to listen on |\n| host | localhost | Where to bind |",
  "| Name | Link |\n| --- | --- |\n| Docs | [docs](https://example.org) |\n| [API](api.md) | reference |",
  "| a | b |\n|:-:|--:|\n| **bold** | *em* |\n| x \\| y | `a \\| b` |",
  // Block quotes.
  "> Bread is life.\n> Butter is better.",
  "> **Note**\n> This is a note with a [link](https://x.example).",
  "> line one\\\n> line two",
  // HTML blocks with links and <br>.
  '<p align="center">\n  <img src="logo.png" alt="logo"><br>\n  Kelvo Parking\n</p>',
  '<p align="center">\n<a href="https://x.example/a">Docs</a> ·\n<a href="https://x.example/b">Blog</a>\n</p>',
  "<p>Doors open at 8<br>\nand close at 10.</p>",
  "<details>\n<summary>More about it</summary>\n\nHidden text here.\n\n</details>",
  "<table>\n<tr><td>cell one</td><td><a href=\"u\">cell two</a></td></tr>\n<tr><td>last cell</td></tr>\n</table>",
  "<div>Line one<br><a href=\"https://x.example\">a link</a> after</div>",
  '<h1 align="center">Picomatch</h1>',
  // Emphasis at its edges.
  "Spaces are **free on Sundays**",
  "**Bold** at the start and _em_ at the end_",
  "Some **x** text and *y* too",
  "A __strong__ and ___both___ word",
  "Mid**word**bold and ~~struck~~ text",
  "**1 million files in < 1 second.**",
  // Autolinks, reference and shortcut links, badges.
  "See <https://x.example/path> for more, or mail <me@example.org>.",
  "Bare address https://x.example/a_b and www.example.org here.",
  "Read the [guide][g] and the [other] one.\n\n[g]: https://x.example/guide\n[other]: https://x.example/other",
  "[![Build](https://img.example/build.svg)](https://ci.example) [![npm](https://img.example/npm.svg)](https://npm.example)",
  "Install with `npm install kelvo` and run `kelvo --help`.",
  "Use ``code with ` backtick`` here.",
  // Hard breaks, headings, escapes, entities, non-ASCII.
  "First line  \nsecond line\\\nthird line",
  "# Kelvo Notes",
  "## Options {#options}",
  "Title\n=====",
  "Escaped \\*stars\\* and \\_under\\_ and &amp; and &copy; and 5 &lt; 6",
  "Crème brûlée 😀 café — it's \"quoted\" -- and so on...",
  "Ünïcödé text: 日本語の文章、そして中文。",
  // Hyphens, dashes, dots and quotes the service's smart punctuation joins.
  "Software as-a-service, café --- ok, a--b and pages 10-12.",
  "Wait... what? It's 'single' and \"double\" -- or not.",
  "Run `npm i -g kelvo` -- then `kelvo --help`...",
  // References, and footnote calls without a definition.
  "Dash &#150; and &mdash; and &#8212; and &copy; 2026 &amp; more",
  "A module[^python] and [^a\\\\b] and [^c\\]d] without notes.",
  "A line with a footnote[^1] call.\n\n[^1]: The note.",
  "Text with <kbd>Ctrl</kbd>+<kbd>C</kbd> and <b>bold html</b> inline.",
  "An image ![alt text](pic.png) in the middle.",
];
