// Build settings of the web client (Vite env), with the local defaults.
const fromEnv = (import.meta.env.VITE_TERMS_URL as string | undefined) || ''

/** The terms page: a build setting, by default the page served next to the client. */
export const TERMS_URL: string = fromEnv || '/terms.html'

/**
 * How the desktop shell opens the terms: the page bundled with the client (same origin as the
 * window) opens inside the window, a public address through the system opener.
 */
export function termsOpening(terms: string, pageHref: string): { inside: boolean; url: string } {
  const url = new URL(terms, pageHref)
  const page = new URL(pageHref)
  // compared by parts: a custom scheme's origin is opaque ("null") in some engines
  return { inside: url.protocol === page.protocol && url.host === page.host, url: url.toString() }
}
