// The partition tool's one-line listing as the partition reader takes it.
// The tool is a script of the private namespace that prints the input.
// Input: the listing.
#include <stdio.h>

#include <string>

#include "fuzz_support.h"
#include "kova_disk.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    hvxfuzz::EnterPrivateMounts();
    hvxfuzz::MountTmpfs("/usr/sbin");
    hvxfuzz::WriteFile("/usr/sbin/sfdisk", "#!/bin/sh\nexec /bin/cat /tmp/listing\n", 0755);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    hvxfuzz::RestartAfterTimerSignal();
    hvxfuzz::Input in(data, size);
    std::string_view listing = in.rest();
    hvxfuzz::WriteFile("/tmp/listing", listing);

    uint64_t start = 0x5a5a, type = 0x5a5a;
    int64_t sectors = RCPartitionConfigs(1, "/dev/sda", &start, &type);
    FUZZ_CHECK(sectors >= -1, "size %lld", static_cast<long long>(sectors));
    if (sectors < 0) {
        FUZZ_CHECK(start == 0x5a5a && type == 0x5a5a, "a refused listing stored start or type");
        return 0;
    }
    // The numbers stand in the first line as words of their own.
    std::string first(listing.substr(0, listing.find('\n')));
    first = hvxfuzz::CString(first);
    for (auto [value, base] : {std::pair{static_cast<uint64_t>(sectors), 10}, std::pair{start, 10}, std::pair{type, 16}}) {
        char text[32];
        snprintf(text, sizeof text, base == 10 ? "%llu" : "%llx", static_cast<unsigned long long>(value));
        std::string lower = first;
        for (char &c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        FUZZ_CHECK(lower.find(text) != std::string::npos, "[%s] read as %s", first.c_str(), text);
    }
    return 0;
}
