// Hostile files through the real dispatch (ingest_file), each in a child
// process of its own: a Markdown file of 30,000,000 nested list markers,
// PDFs whose page content is Flate-compressed twice and inflates to 4.3 GB of
// text operators (text off the page, and text on it), SQLite files whose
// generated column renders 400 MB per row (one row, eight rows), an SQL dump
// of 300 MB of INSERT statements and one of a single 500 MB INSERT line.
// After the hostile file the same child reads a small good text file, to
// show that it is still there to do so.
//
// Printed per case: the wall and CPU time of the child, its peak resident
// memory (ru_maxrss), and what the reader said (chunks, or its error); a
// child stopped by the caps shows how. Each child runs under an address-space
// cap (QUORVEL_BENCH_HOSTILE_AS_MB, 4096 by default) and is killed after
// QUORVEL_BENCH_HOSTILE_SECONDS (60 by default).
//
// Run by hand: build/bench/hostile_files_bench [case-name-substring]
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "quorvel/ingest.h"
#include "testing/pdf_builder.h"

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One page whose content, Flate-compressed twice, inflates to `times` copies
// of `piece`.
std::string twice_flated_pdf(const std::string& piece, std::uint64_t times) {
    testing::PdfPage page;
    page.contents.push_back(testing::pdf_flate(testing::pdf_flate_repeated(piece, times)));
    page.stream_entries = " /Filter [/FlateDecode /FlateDecode]";
    return testing::build_pdf({page}, testing::PdfTree{});
}

std::string repeat_line(const std::string& line, std::size_t total_bytes) {
    std::string out;
    out.reserve(total_bytes + line.size());
    while (out.size() < total_bytes) out += line;
    return out;
}

void make_generated_column_db(const fs::path& path, int rows) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE t(a INTEGER, b TEXT GENERATED ALWAYS AS (printf('%.*c', 400000000, 'x')) VIRTUAL)",
                 nullptr, nullptr, nullptr);
    for (int i = 0; i < rows; ++i) {
        sqlite3_exec(db, ("INSERT INTO t(a) VALUES (" + std::to_string(i) + ")").c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
}

struct Case {
    std::string name;
    std::string file;  // within the work folder
    std::function<void(const fs::path&)> make;
};

std::vector<Case> hostile_cases() {
    const std::uint64_t pieces = std::uint64_t{65536};  // 65536 x 64 KiB: 4 GiB, about 4.3 GB
    auto operators = [](const char* position) {
        std::string line = std::string("BT /F1 10 Tf ") + position + " Td (abcdefghijklmnopqrstuvwxyz) Tj ET\n";
        std::string piece;
        while (piece.size() + line.size() <= 65536) piece += line;
        piece.append(65536 - piece.size(), ' ');
        return piece;
    };
    return {
        {"markdown_nested_lists_60MB", "lists.md",
         [](const fs::path& p) {
             std::string s;
             s.reserve(60000002);
             for (int i = 0; i < 30000000; ++i) s += "- ";
             s += "x\n";
             write_file(p, s);
         }},
        {"pdf_4GB_operators_off_page", "off_page.pdf",
         [&](const fs::path& p) { write_file(p, twice_flated_pdf(operators("-9000 -9000"), pieces)); }},
        {"pdf_4GB_operators_on_page", "on_page.pdf",
         [&](const fs::path& p) { write_file(p, twice_flated_pdf(operators("72 700"), pieces)); }},
        {"sqlite_generated_column_1_row", "one_row.db", [](const fs::path& p) { make_generated_column_db(p, 1); }},
        {"sqlite_generated_column_8_rows", "eight_rows.db", [](const fs::path& p) { make_generated_column_db(p, 8); }},
        {"sql_dump_300MB_inserts", "inserts.sql",
         [](const fs::path& p) {
             write_file(p, "CREATE TABLE t (id INT, name TEXT);\n" +
                               repeat_line("INSERT INTO t VALUES (1, 'a name of some length', NULL, 'more text here');\n",
                                           300000000));
         }},
        {"sql_dump_one_500MB_line", "one_line.sql",
         [](const fs::path& p) {
             write_file(p, "INSERT INTO t VALUES (" + repeat_line("'value', NULL, ", 500000000) + "'end');\n");
         }},
    };
}

// What the child prints back: one line per file read.
std::string outcome(const fs::path& path) {
    Result<std::vector<Chunk>> got = ingest_file(path, file_extension(path), 512, 50);
    if (!got) return "error: " + got.error().substr(0, 160);
    return std::to_string(got->size()) + " chunks";
}

struct Measured {
    double wall_s = 0, cpu_s = 0;
    long peak_mb = 0;
    std::string how;  // exit, signal, or killed at the time cap
    std::string said;
};

Measured run_case(const fs::path& hostile, const fs::path& good, std::uint64_t as_mb, std::uint64_t seconds) {
    int out[2];
    if (::pipe(out) != 0) std::abort();
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        rlimit as{as_mb << 20, as_mb << 20};
        ::setrlimit(RLIMIT_AS, &as);
        std::string said = "hostile: " + outcome(hostile) + "\n";
        (void)!::write(out[1], said.data(), said.size());
        said = "good: " + outcome(good) + "\n";
        (void)!::write(out[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(out[1]);
    Measured m;
    int status = 0;
    rusage usage{};
    bool killed = false;
    for (;;) {
        const pid_t done = ::wait4(child, &status, WNOHANG, &usage);
        if (done == child) break;
        if (!killed && std::chrono::steady_clock::now() - start > std::chrono::seconds(seconds)) {
            ::kill(child, SIGKILL);
            killed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.cpu_s = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    m.peak_mb = usage.ru_maxrss / 1024;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) m.said.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    if (killed) {
        m.how = "> " + std::to_string(seconds) + " s, stopped";
    } else if (WIFSIGNALED(status)) {
        m.how = std::string("killed by signal ") + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    } else {
        m.how = "exit " + std::to_string(WEXITSTATUS(status));
    }
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    const std::uint64_t as_mb = env_number("QUORVEL_BENCH_HOSTILE_AS_MB", 4096);
    const std::uint64_t seconds = env_number("QUORVEL_BENCH_HOSTILE_SECONDS", 60);
    char tmpl[] = "/tmp/quorvel-hostile-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    const fs::path work(tmpl);
    const fs::path good = work / "good.txt";
    write_file(good, "A small good text file that every child reads after its hostile file.\n");

    std::printf("address-space cap %llu MB, time cap %llu s per case\n", static_cast<unsigned long long>(as_mb),
                static_cast<unsigned long long>(seconds));
    std::printf("%-32s %10s %10s %9s  %s\n", "case", "wall s", "cpu s", "peak MB", "outcome");
    for (const Case& c : hostile_cases()) {
        if (!only.empty() && c.name.find(only) == std::string::npos) continue;
        const fs::path file = work / c.file;
        c.make(file);
        Measured m = run_case(file, good, as_mb, seconds);
        fs::remove(file);
        std::string said = m.said;
        for (char& ch : said) if (ch == '\n') ch = ';';
        std::printf("%-32s %10.2f %10.2f %9ld  %s | %s\n", c.name.c_str(), m.wall_s, m.cpu_s, m.peak_mb, m.how.c_str(),
                    said.c_str());
        std::fflush(stdout);
    }
    fs::remove_all(work);
    return 0;
}
