#pragma once
// `gribinfo extract MODEL FILE SELECTOR... [--write DIR]`: the system's field extraction on a file.
int gribinfo_extract(int argc, char** argv);
