// A stand-in for the product's updater, for the demo: it says where it runs
// and leaves a note there, so that the demo can show that the runner started
// it in the install directory after the patch.
#include <cstdio>
#include <filesystem>

int main() {
    std::error_code ec;
    const std::string where = std::filesystem::current_path(ec).string();
    std::printf("demo updater: started in %s\n", where.c_str());
    std::fflush(stdout);
    if (FILE* note = std::fopen("updater-ran.txt", "w")) {
        std::fprintf(note, "the updater ran in %s\n", where.c_str());
        std::fclose(note);
    }
    return 0;
}
