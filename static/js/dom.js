// Small DOM helpers. Everything the service sends is untrusted, so content
// only ever enters the page as text nodes or vetted attribute values.

// h("a", { class: "x", href }, "text", child) builds an element. Strings in
// children become text nodes; null, undefined and false are skipped.
export function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === null || value === undefined || value === false) continue;
    if (key === "class") el.className = value;
    else if (key === "text") el.textContent = value;
    else if (key === "style") Object.assign(el.style, value);
    else if (key.startsWith("on") && typeof value === "function") el.addEventListener(key.slice(2), value);
    else el.setAttribute(key, value === true ? "" : String(value));
  }
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

export const $ = (selector, root = document) => root.querySelector(selector);
export const $$ = (selector, root = document) => Array.from(root.querySelectorAll(selector));

// The link as a normalised https URL, or null for anything else (other
// schemes, relative paths, non-text values).
export function safeHttpsUrl(value) {
  if (typeof value !== "string" || value === "") return null;
  let url;
  try {
    url = new URL(value);
  } catch {
    return null;
  }
  return url.protocol === "https:" ? url.href : null;
}

// An anchor opening in a new tab without handing the opener over, or null
// when the URL is not a plain https link.
export function externalLink(value, text, extra = {}) {
  const href = safeHttpsUrl(value);
  if (!href) return null;
  return h("a", { href, target: "_blank", rel: "noopener noreferrer", ...extra }, text);
}

export function show(el, visible) {
  el.hidden = !visible;
}

// Sets the text of an element that is hidden while empty, and optionally
// its whole class list.
export function setMessage(el, text, className) {
  el.textContent = text || "";
  el.hidden = !text;
  if (className !== undefined) el.className = className;
}
