// CORVANE_LAYOUT_PAD bytes of code linked ahead of everything else in a benchmark binary: each
// library's code after it moves by that much, as it does when code linked before it grows.
#define CORVANE_LAYOUT_TEXT(x) #x
#define CORVANE_LAYOUT_SKIP(x) CORVANE_LAYOUT_TEXT(x)

asm(".text\n"
    ".balign 64\n"
    "corvane_layout_pad:\n"
    ".skip " CORVANE_LAYOUT_SKIP(CORVANE_LAYOUT_PAD) ", 0xcc\n");
