/*
 * Test helpers that give each integration test its own temporary directory, build signed firmware
 * packages with the pack tool, and run the flash tool as a child process on the simulated
 * platform. makePackage writes a repeatable image into the TempDir and passes it to the packer.
 * runFlash merges a fixed environment with the caller's overrides and adds the test key unless the
 * arguments already name one. lines and jsonLines split captured output so tests can check
 * line-by-line JSON.
 */
#include "flash_fixture.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tarvik::testing {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp rewrites the six X characters in place,
    // so the pattern has to be a mutable std::string.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tarvik-flash-XXXXXX";
    // If mkdtemp fails, root stays empty and the destructor removes nothing.
    if (::mkdtemp(pattern.data()) != nullptr) {
        root = pattern;
    }
}

TempDir::~TempDir() {
    std::error_code ignored;
    if (!root.empty()) {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(root, ignored);
    }
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string firmware(std::size_t size, std::uint8_t seed) {
    std::string out(size, '\0');
    // The seed is XORed into a fixed start state, so each seed gives its own sequence while the
    // same size and seed always give the same bytes.
    std::uint32_t state = 0x9E3779B9u ^ seed;
    for (char& c : out) {
        state = state * 1664525u + 1013904223u;
        // Each byte is the top 8 bits of the state after one linear congruential step.
        c = static_cast<char>(state >> 24);
    }
    return out;
}

std::optional<std::filesystem::path> makePackage(const TempDir& dir, const std::string& name,
                                                 const std::vector<std::string>& linkArgs,
                                                 const std::vector<std::string>& extra, std::size_t size) {
    const std::filesystem::path image = dir / (name + ".bin");
    // The seed is the name's length cut to 8 bits, so names of different lengths get different
    // images; for example, "line" gives seed 4.
    writeFile(image, firmware(size, static_cast<std::uint8_t>(name.size())));
    const std::filesystem::path package = dir / (name + ".gini");
    std::vector<std::string> argv{TARVIK_PACK, "build", "--key", TARVIK_TEST_KEY_FILE, "-o", package.string(),
                                  "--title", name};
    argv.insert(argv.end(), linkArgs.begin(), linkArgs.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The image goes last, as an address:path pair after every option.
    argv.push_back("0x0800:" + image.string());
    const ChildResult built = runChild(argv);
    if (built.status != 0) {
        return std::nullopt;
    }
    return package;
}

std::vector<std::string> flashCommand(std::vector<std::string> args) {
    std::vector<std::string> argv{TARVIK_FLASH};
    bool namesKey = false;
    for (const auto& arg : args) {
        // Both the separate form and the --key=path form count, so a key the caller names is never
        // joined by the default one.
        namesKey = namesKey || arg == "--key" || arg.starts_with("--key=");
    }
    if (!namesKey) {
        // The default key goes straight after the program name, ahead of the caller's arguments.
        argv.insert(argv.end(), {"--key", TARVIK_TEST_KEY_FILE});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

ChildOptions flashOptions(const TempDir& dir, std::map<std::string, std::string> environment) {
    ChildOptions options;
    // Nothing of the person running the tests leaks in, and nothing of theirs is touched.
    options.environment = {{"TARVIK_PLATFORM", "sim"},
                           {"TARVIK_SIM_FAULT", ""},
                           {"TARVIK_SIM_DEVICES", ""},
                           {"TARVIK_EXTRA_PORTS", ""},
                           {"XDG_CONFIG_HOME", (dir / "config").string()}};
    for (auto& [name, value] : environment) {
        // Caller entries replace defaults of the same name, so passing TARVIK_PLATFORM overrides
        // sim.
        options.environment[name] = std::move(value);
    }
    return options;
}

ChildResult runFlash(const TempDir& dir, std::vector<std::string> args, std::map<std::string, std::string> environment,
                     ChildOptions options) {
    ChildOptions merged = flashOptions(dir, std::move(environment));
    // Only input and errorOnTerminal come from the caller's options; the environment always comes
    // from flashOptions.
    merged.input = std::move(options.input);
    merged.errorOnTerminal = options.errorOnTerminal;
    return runChild(flashCommand(std::move(args)), merged);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // getline drops each newline, keeps a last line that has no newline, and gives no lines for
    // empty text.
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

std::optional<std::vector<QJsonObject>> jsonLines(const std::string& text) {
    std::vector<QJsonObject> out;
    for (const std::string& line : lines(text)) {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
        // A line that parses to an array or a scalar also fails the whole text, not just that
        // line.
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            return std::nullopt;
        }
        out.push_back(document.object());
    }
    return out;
}

}  // namespace tarvik::testing
