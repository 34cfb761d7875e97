/* Restoration: repairs a game installed from an update list. It reads every
 * file the game's last downloaded update list names, computes its digest and
 * writes these true digests into the game's file-hash cache, so the next
 * patch run in a digest mode finds every damaged or missing file different
 * and downloads it again. Progress goes to the caller's window as patcher
 * records; position logs go through the report library.
 *
 * Both exports take six texts and return 1 (done) or 0 (failed):
 *   1 the caller's window handle in decimal
 *   2 the game string ("k22e", "k3e", "klii" required, "m2e" optional)
 *   3 the registry root, "HKCU" or "HKLM" (any case)
 *   4 the registry key of the game's install folder
 *   5 the value name under it
 *   6 "trim_right" (any case): the install folder is the value's parent
 *
 * Restore then shows "Successfully recovered. ..." and asks the caller's
 * window to close; RestoreAtDivuvez starts the repair build of the patcher,
 * ozzoDrovanWendway_r, from this library's own folder. One run at a time: a
 * call while one runs answers 1 at once. */
#ifndef OZZO_RESTORATION_H
#define OZZO_RESTORATION_H

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((visibility("default"))) int Restore(const char* window, const char* gameString,
                                                   const char* rootName, const char* key, const char* valueName,
                                                   const char* trimOption);
__attribute__((visibility("default"))) int RestoreAtDivuvez(const char* window, const char* gameString,
                                                            const char* rootName, const char* key,
                                                            const char* valueName, const char* trimOption);

#ifdef __cplusplus
}
#endif

#endif
