// Removal of a folder tree (the factory reset of the AT relay service and of the radio event
// daemon).
#pragma once

// Removes path: a file or a symbolic link itself (a link is never followed), a folder with
// everything below it, whatever the depth or path length. 0 when done or when path does not
// exist; -1 at the first entry that could not be removed (or of another file type).
int remove_dir_tree(const char* path);
