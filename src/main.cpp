/*
 * Hands tarn_main the command-line arguments, minus the program name, and returns its exit status.
 */
#include "cli/entry.h"

int main(int argc, char** argv) {
    return tarn::tarn_main(std::vector<std::string>(argv + 1, argv + argc));
}
