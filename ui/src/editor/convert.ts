// Rule-based converters between a chunk's Markdown and its element's inner HTML. Each rule
// works on the output of the rule before it.

export function escapeHtml(text: string): string {
  return text
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#039;");
}

const BLOCK_STARTS = ["<h", "<p", "<ul", "<ol", "<li", "<pre", "<blockquote", "<hr", "<div", "<table"];

function listsToHtml(text: string): string {
  const out: string[] = [];
  // At most one list is open at a time: an item of the other kind closes it.
  let open: "ul" | "ol" | null = null;
  const enter = (kind: "ul" | "ol" | null) => {
    if (open === kind) return;
    if (open) out.push(`</${open}>`);
    if (kind) out.push(`<${kind}>`);
    open = kind;
  };
  for (const line of text.split("\n")) {
    const ul = /^[-*] (.+)$/.exec(line);
    const item = ul ?? /^\d+\. (.+)$/.exec(line);
    enter(item ? (ul ? "ul" : "ol") : null);
    out.push(item ? `<li>${item[1]}</li>` : line);
  }
  enter(null);
  return out.join("\n");
}

function paragraphsToHtml(text: string): string {
  return text
    .split(/\n{2,}/)
    .map((block) => block.trim())
    .filter((block) => block !== "")
    .map((block) =>
      BLOCK_STARTS.some((tag) => block.startsWith(tag)) ? block : `<p>${block.replace(/\n/g, "<br>\n")}</p>`,
    )
    .join("\n\n");
}

export function chunkMarkdownToHtml(markdown: string): string {
  if (markdown.trim() === "") return "";
  let t = markdown.replace(/\r\n/g, "\n");
  t = t.replace(
    /```(\w*)\n([\s\S]*?)```/g,
    (_m, lang: string, code: string) =>
      `<pre><code class="language-${lang || "text"}">${escapeHtml(code.trim())}</code></pre>`,
  );
  t = t.replace(/`([^`]+)`/g, (_m, code: string) => `<code>${escapeHtml(code)}</code>`);
  for (let level = 6; level >= 1; level--) {
    const re = new RegExp(`^${"#".repeat(level)} (.+)$`, "gm");
    t = t.replace(re, (_m, g1: string) => `<h${level}>${g1}</h${level}>`);
  }
  t = t.replace(/^> (.+)$/gm, (_m, g1: string) => `<blockquote>${g1}</blockquote>`);
  t = t.replace(/<\/blockquote>\n<blockquote>/g, "\n");
  t = t.replace(/!\[([^\]]*)\]\(([^)]+)\)/g, (_m, alt: string, src: string) => `<img src="${src}" alt="${alt}">`);
  t = t.replace(/\[([^\]]+)\]\(([^)]+)\)/g, (_m, text: string, href: string) => `<a href="${href}">${text}</a>`);
  t = t.replace(/\*\*([^*]+)\*\*/g, (_m, g1: string) => `<strong>${g1}</strong>`);
  t = t.replace(/__([^_]+)__/g, (_m, g1: string) => `<strong>${g1}</strong>`);
  t = t.replace(/\*([^*]+)\*/g, (_m, g1: string) => `<em>${g1}</em>`);
  t = t.replace(/_([^_]+)_/g, (_m, g1: string) => `<em>${g1}</em>`);
  t = t.replace(/^---+$/gm, "<hr>");
  t = t.replace(/^\*\*\*+$/gm, "<hr>");
  t = listsToHtml(t);
  t = paragraphsToHtml(t);
  return t.trim();
}

function decodeEntities(text: string): string {
  return text
    .replace(/&nbsp;/g, " ")
    .replace(/&amp;/g, "&")
    .replace(/&lt;/g, "<")
    .replace(/&gt;/g, ">")
    .replace(/&quot;/g, '"')
    .replace(/&#039;/g, "'")
    .replace(/&#x27;/g, "'")
    .replace(/&#39;/g, "'");
}

export function elementHtmlToMarkdown(html: string): string {
  if (html.trim() === "") return "";
  let t = html.replace(/\r\n/g, "\n");
  t = t.replace(/<script[^>]*>[\s\S]*?<\/script>/gi, "");
  t = t.replace(/<style[^>]*>[\s\S]*?<\/style>/gi, "");
  for (let level = 1; level <= 6; level++) {
    const re = new RegExp(`<h${level}[^>]*>([\\s\\S]*?)<\\/h${level}>`, "gi");
    t = t.replace(re, (_m, g1: string) => `\n${"#".repeat(level)} ${g1}\n`);
  }
  const fence = (_m: string, g1: string) => "\n```\n" + g1 + "\n```\n";
  t = t.replace(/<pre[^>]*><code[^>]*>([\s\S]*?)<\/code><\/pre>/gi, fence);
  t = t.replace(/<pre[^>]*>([\s\S]*?)<\/pre>/gi, fence);
  t = t.replace(/<code[^>]*>([\s\S]*?)<\/code>/gi, (_m, g1: string) => "`" + g1 + "`");
  t = t.replace(
    /<blockquote[^>]*>([\s\S]*?)<\/blockquote>/gi,
    (_m, g1: string) => g1.split("\n").map((line) => "> " + line.trim()).join("\n") + "\n",
  );
  t = t.replace(
    /<ul[^>]*>([\s\S]*?)<\/ul>/gi,
    (_m, g1: string) => g1.replace(/<li[^>]*>([\s\S]*?)<\/li>/gi, (_l, item: string) => `- ${item}\n`) + "\n",
  );
  t = t.replace(/<ol[^>]*>([\s\S]*?)<\/ol>/gi, (_m, g1: string) => {
    let n = 0;
    return g1.replace(/<li[^>]*>([\s\S]*?)<\/li>/gi, (_l, item: string) => `${++n}. ${item.trim()}\n`) + "\n";
  });
  t = t.replace(/<strong[^>]*>([\s\S]*?)<\/strong>/gi, (_m, g1: string) => `**${g1}**`);
  t = t.replace(/<b[^>]*>([\s\S]*?)<\/b>/gi, (_m, g1: string) => `**${g1}**`);
  t = t.replace(/<em[^>]*>([\s\S]*?)<\/em>/gi, (_m, g1: string) => `*${g1}*`);
  t = t.replace(/<i[^>]*>([\s\S]*?)<\/i>/gi, (_m, g1: string) => `*${g1}*`);
  t = t.replace(/<a[^>]*href="([^"]*)"[^>]*>([\s\S]*?)<\/a>/gi, (_m, href: string, text: string) => `[${text}](${href})`);
  t = t.replace(/<img[^>]*src="([^"]*)"[^>]*alt="([^"]*)"[^>]*\/?>/gi, (_m, src: string, alt: string) => `![${alt}](${src})`);
  t = t.replace(/<img[^>]*alt="([^"]*)"[^>]*src="([^"]*)"[^>]*\/?>/gi, (_m, alt: string, src: string) => `![${alt}](${src})`);
  t = t.replace(/<img[^>]*src="([^"]*)"[^>]*\/?>/gi, (_m, src: string) => `![](${src})`);
  t = t.replace(/<hr[^>]*\/?>/gi, "\n---\n");
  t = t.replace(/<br[^>]*\/?>/gi, "\n");
  t = t.replace(/<p[^>]*>([\s\S]*?)<\/p>/gi, (_m, g1: string) => `\n${g1}\n`);
  t = t.replace(/<\/?(?:div|section|article|aside|header|footer|main|nav)[^>]*>/gi, "\n");
  t = t.replace(/<[^>]+>/g, "");
  t = decodeEntities(t);
  t = t.replace(/\n{3,}/g, "\n\n");
  return t.trim();
}
