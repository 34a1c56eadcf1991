// Recognising when two path names lead to the same file, so that a tool
// never creates its output over one of its inputs.
#ifndef TOOL_COMMON_SAME_FILE_H
#define TOOL_COMMON_SAME_FILE_H

// True when both names exist and name the same file (same device and
// inode), also through symbolic or hard links.  A name that does not exist
// is never the same file as another.
bool same_file(const char *a, const char *b);

#endif
