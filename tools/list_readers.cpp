// Prints the PC/SC readers, one per line; exit status 0 when there is one.
// The quick start uses it to decide whether to start the virtual reader.
#include <iostream>

#include "reader/reader.hpp"

int main() {
    try {
        const auto readers = velnor::list_readers();
        for (const auto& name : readers) std::cout << name << '\n';
        return readers.empty() ? 1 : 0;
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        return 2;
    }
}
