// The terms page read for showing inside the client: its text and simple markup only, never its
// styles, scripts or attributes beyond a link's address and a class.

export type TermsNode = string | { tag: string; cls?: string; href?: string; children: TermsNode[] }

const KEPT_TAGS = new Set(['h1', 'h2', 'h3', 'p', 'ul', 'ol', 'li', 'a', 'strong', 'b', 'em', 'i', 'br', 'span', 'div', 'section', 'small', 'code'])
// Elements whose content is never text of the document.
const DROPPED_TAGS = new Set(['script', 'style', 'template', 'noscript', 'iframe', 'object', 'embed', 'svg', 'math', 'head', 'title', 'meta', 'link'])
const LINK_SCHEMES = new Set(['http:', 'https:', 'mailto:', 'tel:'])

function safeHref(raw: string | null, base: string): string | undefined {
  if (!raw) return undefined
  try {
    const u = new URL(raw, base)
    return LINK_SCHEMES.has(u.protocol) ? u.toString() : undefined
  } catch {
    return undefined
  }
}

function read(node: Node, base: string): TermsNode[] {
  if (node.nodeType === 3) return node.textContent ? [node.textContent] : []
  if (node.nodeType !== 1) return []
  const el = node as Element
  const tag = el.tagName.toLowerCase()
  if (DROPPED_TAGS.has(tag)) return []
  // the page's own way back to the client: the view has one of its own at the top
  if (tag === 'a' && el.classList.contains('back')) return []
  const children = [...el.childNodes].flatMap((c) => read(c, base))
  if (!KEPT_TAGS.has(tag)) return children
  const out: { tag: string; cls?: string; href?: string; children: TermsNode[] } = { tag, children }
  const cls = el.getAttribute('class')
  if (cls && /^[\w -]+$/.test(cls)) out.cls = cls
  if (tag === 'a') {
    const href = safeHref(el.getAttribute('href'), base)
    if (href) out.href = href
    else out.tag = 'span' // a link that goes nowhere allowed stays as its text
  }
  return [out]
}

/** The content of the terms page (its main element, else its body) as a tree of kept nodes. */
export function readTerms(html: string, base: string): TermsNode[] {
  const doc = new DOMParser().parseFromString(html, 'text/html')
  const root = doc.querySelector('main') ?? doc.body
  if (!root) return []
  const nodes = [...root.childNodes].flatMap((c) => read(c, base))
  // white space between blocks carries nothing
  return nodes.filter((n) => typeof n !== 'string' || n.trim() !== '')
}
