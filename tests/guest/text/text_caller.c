/* Hands Shift-JIS strings to text routines the way a game's message code
   does, and keeps what the routines received for the host to read back. */

/* Each string follows a NUL, as strings packed in a table do. */
static const char greeting[] = "\0\x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd";       /* konnichiwa */
static const char farewell[] = "\0\x82\xb3\x82\xe6\x82\xa4\x82\xc8\x82\xe7";       /* sayounara */
static const char untranslated[] = "\0\x83\x5e\x83\x43\x83\x67\x83\x8b\x82\xc5\x82\xb7"; /* taitoru desu */

char seen_one[600];
char seen_first[600];
char seen_second[600];
char seen_plain[600];

static inline __attribute__((always_inline)) void copy(const char* s, char* out)
{
    while ((*out++ = *s++) != 0) {
    }
}

__attribute__((noipa)) void draw_text(const char* s, char* out) { copy(s, out); }

__attribute__((noipa)) void draw_two(const char* a, const char* b, char* out_a, char* out_b)
{
    copy(a, out_a);
    copy(b, out_b);
}

unsigned main(void)
{
    draw_text(greeting + 1, seen_one);
    draw_two(greeting + 1, farewell + 1, seen_first, seen_second);
    draw_text(untranslated + 1, seen_plain);
    return (unsigned char)seen_one[0];
}
