// Putting a finished file in the place of another, for files that the engine rewrites through a
// temporary file beside them. The new content takes the old file's place as a plain write would:
// a symbolic link keeps leading to the file it names, and that file keeps its owner, group, mode,
// extended attributes (the stored Windows attributes among them) and its other hard links.
#pragma once

#include <cstdint>
#include <string>

namespace custrel::platform {

enum : unsigned {
  // The new file gets mode 0600 whatever the old one had: it holds secrets.
  REPLACE_OWNER_ONLY = 1,
  // Where no file stood before, the new one gets the mode a plain new file would get (0666 less
  // the umask) instead of the mode of the temporary file.
  REPLACE_NEW_FILE_MODE = 2,
};

// The file that a rewrite of target replaces: target itself, or the file its symbolic links lead
// to (which need not exist yet). Windows form. 0, or -1 with errno set to the run-time library's
// number.
int ResolveReplaceTarget(const char16_t *target, std::u16string &resolved);

// Creates the temporary file for a rewrite of target in target's folder, exclusively, with mode
// 0600 from the start and without following a link. Its name "~<8 hex>-<8 hex>.tmp" is short
// whatever the length of target's name; the first group comes from target's name, so that a later
// rewrite knows the leftovers of this one. The file stays locked for as long as the returned
// descriptor is open, which tells it from the leftover of a writer that died. The descriptor, with
// the name (Windows form) in temp, or -1 with errno.
int CreateReplacementTemp(const char16_t *target, std::u16string &temp);
// Closes the descriptor of CreateReplacementTemp (the lock goes with it).
void CloseReplacementTemp(int descriptor);
// Removes what earlier rewrites of target that died left in its folder: temporary files of
// target's name that no writer holds locked (and that belong to this user). The count removed.
int RemoveDeadReplacementTemps(const char16_t *target);
// True when both descriptors are open on the same file.
bool IsSameOpenFile(intptr_t a, intptr_t b);

// Flushes the file at `from` to the disk and puts it in the place of `to` (after its symbolic
// links), with the old file's owner, group, mode and extended attributes. It is renamed over the
// old file when that keeps everything; when the old file has other hard links, or its owner
// cannot be given to the new one, or the two lie on different file systems, the finished content
// is copied over the old file in place and `from` removed. Both are Windows-form paths.
// flags: REPLACE_*. 0, or -1 with errno set to the run-time library's number (`from` is then
// left where it is).
int MoveFileOverTarget(const char16_t *from, const char16_t *to, unsigned flags = 0);

// Puts the finished file `from` in the place of `to` as MoveFileOverTarget does, while `from`
// keeps its name: a hard link to it, made in `to`'s folder under a temporary name (locked while
// it is in flight), is what moves. Both names then lead to the one file, with the owner, group,
// mode and extended attributes that MoveFileOverTarget gives it. A `to` that already is that
// file stays as it is. Only within one file system, where hard links exist: otherwise -1 with
// errno set from the link's failure (EXDEV across file systems) and nothing changed; -1 with
// errno after a failed move, with the temporary link removed again. 0 on success.
int LinkFileOverTarget(const char16_t *from, const char16_t *to, unsigned flags = 0);

}  // namespace custrel::platform
