// The page's `tailwind.config = {…}` read as data. The page's script never runs: the object
// literal is parsed and only plain values are taken (objects, arrays, strings, numbers,
// booleans, null, templates without substitutions). Anything else (functions, calls, names,
// spreads) drops its key; an assignment whose value is not an object literal drops the whole
// configuration.
import { parse, type Expression, type Node, type Property, type SpreadElement } from "acorn";

export type ConfigValue = string | number | boolean | null | ConfigValue[] | { [key: string]: ConfigValue };
export type ConfigObject = { [key: string]: ConfigValue };

export interface PageConfig {
  config: ConfigObject | null;
  warnings: string[];
}

const SKIP = Symbol("skip");

function isConfigTarget(node: Node): boolean {
  if (node.type !== "MemberExpression") return false;
  const m = node as unknown as { object: Node; property: Node; computed: boolean };
  const name = (n: Node) => (n.type === "Identifier" ? (n as unknown as { name: string }).name : null);
  return !m.computed && name(m.object) === "tailwind" && name(m.property) === "config";
}

function keyOf(p: Property): string | null {
  if (p.computed) return null;
  if (p.key.type === "Identifier") return p.key.name;
  if (p.key.type === "Literal" && (typeof p.key.value === "string" || typeof p.key.value === "number")) return String(p.key.value);
  return null;
}

function valueOf(node: Expression | SpreadElement | null, path: string, warnings: string[]): ConfigValue | typeof SKIP {
  const refuse = (): typeof SKIP => {
    warnings.push(`Page configuration: ${path} is not a plain value and was ignored`);
    return SKIP;
  };
  if (node === null) return refuse();
  switch (node.type) {
    case "Literal":
      if (node.value === null || ["string", "number", "boolean"].includes(typeof node.value)) {
        return node.value as string | number | boolean | null;
      }
      return refuse();
    case "TemplateLiteral":
      if (node.expressions.length > 0) return refuse();
      return node.quasis[0]?.value.cooked ?? refuse();
    case "UnaryExpression":
      if ((node.operator === "-" || node.operator === "+") && node.argument.type === "Literal" && typeof node.argument.value === "number") {
        return node.operator === "-" ? -node.argument.value : node.argument.value;
      }
      return refuse();
    case "ArrayExpression": {
      const out: ConfigValue[] = [];
      for (const [i, item] of node.elements.entries()) {
        const v = valueOf(item, `${path}[${i}]`, warnings);
        if (v === SKIP) return SKIP;
        out.push(v);
      }
      return out;
    }
    case "ObjectExpression": {
      const out: ConfigObject = {};
      const where = path === "" ? "the configuration" : path;
      for (const p of node.properties) {
        if (p.type !== "Property" || p.kind !== "init" || p.method || p.shorthand) {
          warnings.push(`Page configuration: an entry of ${where} is not a plain value and was ignored`);
          continue;
        }
        const key = keyOf(p);
        if (key === null || key === "__proto__") {
          warnings.push(`Page configuration: a key of ${where} is not a plain name and was ignored`);
          continue;
        }
        const v = valueOf(p.value as Expression, path === "" ? key : `${path}.${key}`, warnings);
        if (v !== SKIP) out[key] = v;
      }
      return out;
    }
    default:
      return refuse();
  }
}

// Reads the first `tailwind.config = {…}` statement of the script; the other statements are
// neither read nor run.
export function readPageConfig(script: string): PageConfig {
  const warnings: string[] = [];
  let program;
  try {
    program = parse(script, { ecmaVersion: "latest", sourceType: "script" });
  } catch (e) {
    return { config: null, warnings: [`Page configuration: not readable (${e instanceof Error ? e.message : String(e)})`] };
  }
  for (const statement of program.body) {
    if (statement.type !== "ExpressionStatement") continue;
    const e = statement.expression;
    if (e.type !== "AssignmentExpression" || e.operator !== "=" || !isConfigTarget(e.left)) continue;
    if (e.right.type !== "ObjectExpression") {
      return { config: null, warnings: ["Page configuration: the value is not an object literal and was ignored"] };
    }
    const config = valueOf(e.right, "", warnings) as ConfigObject;
    return { config, warnings };
  }
  return { config: null, warnings: ["Page configuration: no tailwind.config assignment found"] };
}

// The same, with each warning in the console, for the canvas.
export function pageConfigOf(script: string): ConfigObject | null {
  const { config, warnings } = readPageConfig(script);
  for (const w of warnings) console.warn(w);
  return config;
}
