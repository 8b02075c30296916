// Replays fuzz inputs without libFuzzer: each argument is a file or a
// directory of files, and every file goes through the harness once, in
// name order. Built with the ordinary compiler, so the corpora (and every
// input that once crashed) run in the ordinary suite.
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) __attribute__((weak));

int main(int argc, char **argv)
{
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path arg(argv[i]);
        if (std::filesystem::is_directory(arg)) {
            for (const auto &entry : std::filesystem::directory_iterator(arg))
                if (entry.is_regular_file()) files.push_back(entry.path());
        } else {
            files.push_back(arg);
        }
    }
    std::sort(files.begin(), files.end());
    // An empty corpus would pass without running anything.
    if (files.empty()) {
        fprintf(stderr, "no input files\n");
        return 1;
    }
    // Read first: a harness may change its root when it starts.
    std::vector<std::string> inputs;
    for (const auto &file : files) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            fprintf(stderr, "cannot read %s\n", file.c_str());
            return 1;
        }
        inputs.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    for (size_t i = 0; i < inputs.size(); ++i) {
        fprintf(stderr, "input %s\n", files[i].filename().c_str());
        // A copy of exactly the input's size, so reading past it is caught.
        std::vector<uint8_t> copy(inputs[i].begin(), inputs[i].end());
        LLVMFuzzerTestOneInput(copy.data(), copy.size());
    }
    printf("replayed %zu inputs\n", files.size());
    return 0;
}
