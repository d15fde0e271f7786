// Build settings of the web client (Vite env), with the local defaults.
const fromEnv = (import.meta.env.VITE_TERMS_URL as string | undefined) || ''

/** The terms page: a build setting, by default the page served next to the client. */
export const TERMS_URL: string = fromEnv || '/terms.html'
