// Rule-based converter from an element's inner HTML to Markdown. Each rule works on the output
// of the rule before it. The other way, Markdown to HTML, is markdown.ts.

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
    (_m, g1: string) =>
      g1
        .replace(/<\/?p[^>]*>/gi, "")
        .trim()
        .split("\n")
        .map((line) => "> " + line.trim())
        .join("\n") + "\n",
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
