// Option -d: a patch checked against the installed system on the disk of a
// network installation.
#pragma once

// Mounts the system partition on "/tmpRoot", gates the patch in szPatchDir
// against the system found there and unmounts again. 0 (also when no
// installed system can be read), 5 when the root cannot be mounted, else the
// code of the reader or the gate (7, 9, 10, 13).
int UPDTCheckPatchOnDisk(const char *szPatchDir);
