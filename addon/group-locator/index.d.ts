/**
 * The absolute path of the shared container of the app group `groupIdentifier`, created when
 * missing, or null when there is no container for that group (among others when the identifier
 * is not a single safe path component, such as "" or ".." or "a/b"). An identifier longer than
 * 255 bytes in UTF-8 is cut to the whole characters that fit.
 *
 * @throws TypeError "containerPathForAppGroup takes the app group identifier as a string" unless
 *   called with exactly one string.
 */
export function containerPathForAppGroup(groupIdentifier: string): string | null;
