#pragma once
// Creates a new, freshly formatted 128 KiB memory-card image. It never
// overwrites: an existing file makes it fail and stays as it was.

// 0 when the file was created and fully written, -1 otherwise (no file is
// left behind on failure).
int tolvikui_memcard_format_file(const char* path);
