// SPDX-License-Identifier: Apache-2.0
// Runs a fuzz target once on each file of the given files and directories,
// without libFuzzer: the test suite replays each target's seeds and the
// inputs that once found a fault, with whatever compiler and sanitizer it is
// built with.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv)
{
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i)
    {
        const std::filesystem::path arg = argv[i];
        // A target's regressions folder exists once an input found a fault.
        if (!std::filesystem::exists(arg))
        {
            std::fprintf(stderr, "corpus replay: no %s yet\n", arg.c_str());
            continue;
        }
        if (std::filesystem::is_directory(arg))
        {
            for (const auto& entry : std::filesystem::directory_iterator(arg))
            {
                if (entry.is_regular_file())
                {
                    inputs.push_back(entry.path());
                }
            }
        }
        else
        {
            inputs.push_back(arg);
        }
    }
    if (inputs.empty())
    {
        std::fprintf(stderr, "corpus replay: no inputs\n");
        return 1;
    }
    std::sort(inputs.begin(), inputs.end());

    LLVMFuzzerInitialize(&argc, &argv);
    for (const auto& input : inputs)
    {
        std::ifstream in(input, std::ios::binary);
        if (!in)
        {
            std::fprintf(stderr, "corpus replay: cannot read %s\n",
                         input.c_str());
            return 1;
        }
        const std::vector<uint8_t> data(std::istreambuf_iterator<char>(in), {});
        LLVMFuzzerTestOneInput(data.data(), data.size());
    }
    std::fprintf(stderr, "corpus replay: %zu inputs\n", inputs.size());
    return 0;
}
