// Which method to use when, with the accuracy benchmark's figures as
// bench/README.md records them (bench_figures.h, generated from its tables),
// for --help.
// State: none.
#ifndef KORVEL_CLI_METHOD_FIGURES_H
#define KORVEL_CLI_METHOD_FIGURES_H

#include <string>

namespace korvel_cli {

// The paragraph of --help, wrapped to the help's option column (23 spaces,
// lines of at most 79 characters), ending in a newline.
std::string method_figures();

// text's words wrapped into lines of at most width characters, each opening
// with indent spaces (a longer word stands alone on its line).
std::string wrap(const std::string& text, std::size_t indent, std::size_t width);

}  // namespace korvel_cli

#endif  // KORVEL_CLI_METHOD_FIGURES_H
