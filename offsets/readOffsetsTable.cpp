#include "OffsetsCatalog.h"
#include "OffsetsTableReader.h"
#include "ProgramFile.h"

#include <cinttypes>
#include <cstdio>

// readOffsetsTable FILE: prints the values of the offsets table found in FILE, one per line, each behind its name
// when the table is as long as the list this reader was built with.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: readOffsetsTable FILE\n");
        return 2;
    }
    const char* path = argv[1];

    const auto bytes = Zor::ProgramFile::load(path);
    if (!bytes) {
        std::fprintf(stderr, "readOffsetsTable: %s: %s\n", path, bytes.error().c_str());
        return 1;
    }
    const auto table = Zor::OffsetsTableReader::read(*bytes);
    if (!table) {
        std::fprintf(stderr, "readOffsetsTable: %s: %s\n", path, table.error().describe().c_str());
        return 1;
    }

    const auto names = Zor::OffsetsCatalog::entries();
    const bool named = table->values.size() == names.size();
    for (std::size_t i = 0; i < table->values.size(); ++i) {
        if (named)
            std::printf("%.*s %" PRId64 "\n", static_cast<int>(names[i].name.size()), names[i].name.data(),
                        table->values[i]);
        else
            std::printf("%" PRId64 "\n", table->values[i]);
    }
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "readOffsetsTable: cannot write the values\n");
        return 1;
    }
    return 0;
}
