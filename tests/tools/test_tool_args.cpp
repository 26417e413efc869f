// The programs' command lines: --help answers on standard output with exit 0
// whatever else is given, a refused argument (a number with a sign, a unit
// or out of range among them) prints the usage with exit 2, and neither
// writes anything; the example host prints the seed it drew for
// a negative one, and a backend that names no device lists the devices.
// Each program runs as a child process (no shell) in an empty folder of its
// own, which must still be empty afterwards. Last, the demo script's choice
// of size and steps, asked through the shell without generating.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "common/shell_command.h"
#include "common/source_paths.h"
#include "test_model/sdxl.h"
#include "test_model/test_model.h"

namespace {

struct ToolRun {
    int exit_code = -1;
    std::string out;
    std::string err;
    std::vector<std::string> left;  // what the program left in its folder
};

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(d);
    }
    return names;
}

void remove_tree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        for (const std::string& name : entries(path)) {
            remove_tree(path + "/" + name);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// A scratch folder: the child's working folder and, beside it, the files
// its two streams go to.
class Scratch {
public:
    Scratch() {
        char name[] = "/tmp/qd_tool_args_XXXXXX";
        root_ = mkdtemp(name) != nullptr ? name : "";
    }
    ~Scratch() { remove_tree(root_); }
    const std::string& root() const { return root_; }

    // file_size_limit > 0: the child runs under that RLIMIT_FSIZE, with
    // SIGXFSZ ignored, so that its writes fail as on a full disk. `prepare`
    // lays out the child's empty folder before it starts.
    ToolRun run(const std::string& program, const std::vector<std::string>& args, long long file_size_limit = 0,
                const std::function<void(const std::string& cwd)>& prepare = nullptr) const {
        const std::string cwd = root_ + "/cwd";
        remove_tree(cwd);
        mkdir(cwd.c_str(), 0755);
        if (prepare) prepare(cwd);
        const std::string out_path = root_ + "/stdout", err_path = root_ + "/stderr";
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ToolRun r;
        const pid_t pid = fork();
        if (pid == 0) {
            const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || err < 0 || chdir(cwd.c_str()) != 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
                _exit(127);
            }
            setenv("OMP_WAIT_POLICY", "PASSIVE", 1);
            if (file_size_limit > 0) {
                signal(SIGXFSZ, SIG_IGN);
                const rlimit limit = {static_cast<rlim_t>(file_size_limit), static_cast<rlim_t>(file_size_limit)};
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        int status = 0;
        if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
            r.exit_code = WEXITSTATUS(status);
        }
        r.out = read_file(out_path);
        r.err = read_file(err_path);
        r.left = entries(cwd);
        return r;
    }

private:
    std::string root_;
};

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v) {
        s += (s.empty() ? "" : " ") + ("'" + x + "'");
    }
    return s;
}

enum Stream { kOut, kErr };

struct Case {
    const char* program;
    std::vector<std::string> args;
    int exit_code;
    Stream stream;        // where `text` must appear
    const char* text;     // a part of that stream
};

TEST(ToolArguments, HelpAndRefusalsWriteNothing) {
    const std::string nowhere = "/nonexistent/model.safetensors";
    const Case cases[] = {
        // make_test_model: validated before the folder is made
        {QD_MAKE_TEST_MODEL_PATH, {"--help"}, 0, kOut, "usage: "},
        {QD_MAKE_TEST_MODEL_PATH, {"-h"}, 0, kOut, "[safetensors|gguf|diffusers]"},
        {QD_MAKE_TEST_MODEL_PATH, {"set", "--help"}, 0, kOut, "usage: "},
        {QD_MAKE_TEST_MODEL_PATH, {}, 2, kErr, "usage: "},
        {QD_MAKE_TEST_MODEL_PATH, {"--bogus"}, 2, kErr, "'--bogus' is not an output folder"},
        {QD_MAKE_TEST_MODEL_PATH, {"-"}, 2, kErr, "is not an output folder"},
        {QD_MAKE_TEST_MODEL_PATH, {""}, 2, kErr, "is not an output folder"},
        {QD_MAKE_TEST_MODEL_PATH, {"set", "onnx"}, 2, kErr, "unknown layout 'onnx'"},
        {QD_MAKE_TEST_MODEL_PATH, {"set", "gguf", "more"}, 2, kErr, "usage: "},
        // qd_load_log
        {QD_LOAD_LOG_PATH, {"--help"}, 0, kOut, "usage: "},
        {QD_LOAD_LOG_PATH, {"model.gguf", "-h"}, 0, kOut, "threads"},
        {QD_LOAD_LOG_PATH, {}, 2, kErr, "usage: "},
        {QD_LOAD_LOG_PATH, {"--verbose"}, 2, kErr, "'--verbose' is not a model path"},
        {QD_LOAD_LOG_PATH, {"model.gguf", "two"}, 2, kErr, "threads 'two'"},
        {QD_LOAD_LOG_PATH, {"model.gguf", "0"}, 2, kErr, "threads '0'"},
        {QD_LOAD_LOG_PATH, {"model.gguf", "4x"}, 2, kErr, "threads '4x'"},
        {QD_LOAD_LOG_PATH, {"model.gguf", "99999999999999999999"}, 2, kErr, "threads '99999999999999999999'"},
        {QD_LOAD_LOG_PATH, {nowhere, "1"}, 1, kOut, "loading failed"},
        // qd_generate
        {QD_GENERATE_PATH, {"--help"}, 0, kOut, "(default: 42)"},
        {QD_GENERATE_PATH, {"--model", nowhere, "--steps", "0", "--help"}, 0, kOut, "usage: "},
        {QD_GENERATE_PATH, {"-h"}, 0, kOut, "--backend <spec>"},
        {QD_GENERATE_PATH, {"--version"}, 0, kOut, "quendar-ruvidu-zodizodud "},
        {QD_GENERATE_PATH, {}, 2, kErr, "--model is required"},
        {QD_GENERATE_PATH, {"--model"}, 2, kErr, "--model needs a value"},
        {QD_GENERATE_PATH, {"--model", nowhere, "--colour", "red"}, 2, kErr, "unknown option --colour"},
        {QD_GENERATE_PATH, {"--model", nowhere, "--steps", "many"}, 2, kErr, "bad argument --steps many"},
        {QD_GENERATE_PATH, {"--model", nowhere, "--seed", "-1"}, 1, kOut, "(drawn at random)"},
        // qd_rpc_server: refused before it listens
        {QD_RPC_SERVER_PATH, {"--help"}, 0, kOut, "--threads <n>"},
        {QD_RPC_SERVER_PATH, {"--port", "0", "-h"}, 0, kOut, "(required)"},
        {QD_RPC_SERVER_PATH, {}, 2, kErr, "--port is required"},
        {QD_RPC_SERVER_PATH, {"--port"}, 2, kErr, "a value is missing after '--port'"},
        {QD_RPC_SERVER_PATH, {"--port", "0"}, 2, kErr, "not '0'"},
        {QD_RPC_SERVER_PATH, {"--port", "65536"}, 2, kErr, "not '65536'"},
        {QD_RPC_SERVER_PATH, {"--port", "+80"}, 2, kErr, "not '+80'"},
        {QD_RPC_SERVER_PATH, {"--port", " 80"}, 2, kErr, "not ' 80'"},
        {QD_RPC_SERVER_PATH, {"--port", "80", "--threads", "-1"}, 2, kErr, "not '-1'"},
        {QD_RPC_SERVER_PATH, {"--port", "80", "--threads", "257"}, 2, kErr, "not '257'"},
        {QD_RPC_SERVER_PATH, {"--port", "80", "--verbose"}, 2, kErr, "unknown argument '--verbose'"},
        // shape_sweep: checked before its folder is made or a set written
        {QD_SHAPE_SWEEP_PATH, {"--help"}, 0, kOut, "(default 3)"},
        {QD_SHAPE_SWEEP_PATH, {"--dir", "sweep", "nosuch", "-h"}, 0, kOut, "family"},
        {QD_SHAPE_SWEEP_PATH, {"--dir", "sweep", "nosuch"}, 2, kErr, "unknown family 'nosuch'"},
        {QD_SHAPE_SWEEP_PATH, {"--dir", "sweep", "-j", "abc"}, 2, kErr, "not 'abc'"},
        {QD_SHAPE_SWEEP_PATH, {"--dir", "sweep", "-j", "0"}, 2, kErr, "not '0'"},
        {QD_SHAPE_SWEEP_PATH, {"--dir", "sweep", "--timeout", "5s"}, 2, kErr, "not '5s'"},
        {QD_SHAPE_SWEEP_PATH, {"--dir", "sweep", "--sample", "-2"}, 2, kErr, "not '-2'"},
        {QD_SHAPE_SWEEP_PATH, {"--dir", "sweep", "--sample"}, 2, kErr, "--sample needs a value"},
        {QD_SHAPE_SWEEP_PATH, {"--dir", "sweep", "--fast"}, 2, kErr, "unknown option '--fast'"},
        // names_convert
        {QD_NAMES_CONVERT_PATH, {"--help"}, 0, kOut, "usage: "},
        {QD_NAMES_CONVERT_PATH, {}, 2, kErr, "usage: "},
        {QD_NAMES_CONVERT_PATH, {"4x"}, 2, kErr, "not '4x'"},
        {QD_NAMES_CONVERT_PATH, {"-1"}, 2, kErr, "not '-1'"},
        {QD_NAMES_CONVERT_PATH, {"48"}, 2, kErr, "not '48'"},
        {QD_NAMES_CONVERT_PATH, {"1", "model.", "more"}, 2, kErr, "usage: "},
        // release_test_models
        {QD_RELEASE_TEST_MODELS_PATH, {"--help"}, 0, kOut, "--reset <scope>"},
        {QD_RELEASE_TEST_MODELS_PATH, {"--reset", "-h"}, 0, kOut, "usage: "},
        {QD_RELEASE_TEST_MODELS_PATH, {}, 2, kErr, "usage: "},
        {QD_RELEASE_TEST_MODELS_PATH, {"--reset"}, 2, kErr, "usage: "},
        {QD_RELEASE_TEST_MODELS_PATH, {"--reset", ""}, 2, kErr, "usage: "},
        {QD_RELEASE_TEST_MODELS_PATH, {"--bogus"}, 2, kErr, "usage: "},
        {QD_RELEASE_TEST_MODELS_PATH, {"a", "b"}, 2, kErr, "usage: "},
    };
    Scratch scratch;
    ASSERT_FALSE(scratch.root().empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + joined(c.args));
        const ToolRun r = scratch.run(c.program, c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        const std::string& stream = c.stream == kOut ? r.out : r.err;
        EXPECT_NE(stream.find(c.text), std::string::npos) << "stdout: " << r.out << "\nstderr: " << r.err;
        if (c.exit_code == 2) {
            // A refusal says how to call the program.
            EXPECT_NE(r.err.find("usage: "), std::string::npos) << r.err;
        }
        if (c.exit_code == 0) {
            EXPECT_EQ(r.err, "");
        }
        EXPECT_TRUE(r.left.empty()) << "left behind: " << joined(r.left);
    }
}

// Every option of the host's usage line is explained with its default.
TEST(ToolArguments, HostHelpExplainsEveryOption) {
    Scratch scratch;
    const ToolRun help = scratch.run(QD_GENERATE_PATH, {"--help"});
    ASSERT_EQ(help.exit_code, 0);
    const std::string usage_line = help.out.substr(0, help.out.find("\n  --"));
    const std::regex option("--[a-z]+");
    int options = 0;
    for (auto it = std::sregex_iterator(usage_line.begin(), usage_line.end(), option); it != std::sregex_iterator();
         ++it) {
        ++options;
        const std::string name = it->str();
        SCOPED_TRACE(name);
        const size_t line_at = help.out.find("\n  " + name + " ");
        ASSERT_NE(line_at, std::string::npos) << help.out;
        // The option's explanation runs until the next option's line.
        const size_t next = help.out.find("\n  --", line_at + 1);
        const std::string text = help.out.substr(line_at, next - line_at);
        EXPECT_TRUE(text.find("default") != std::string::npos || text.find("required") != std::string::npos)
            << text;
    }
    EXPECT_EQ(options, 11);
    const ToolRun version = scratch.run(QD_GENERATE_PATH, {"--version"});
    EXPECT_TRUE(std::regex_match(version.out, std::regex("quendar-ruvidu-zodizodud [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << version.out;
}

std::string drawn_seed(const std::string& out) {
    std::smatch m;
    return std::regex_search(out, m, std::regex("seed ([0-9]+) \\(drawn at random\\)")) ? m[1].str() : "";
}

// A drawn seed, passed back, makes the same image; two draws differ.
TEST(ToolArguments, HostPrintsTheSeedItDrew) {
    std::string error;
    const std::string model = qd_test::ensure_test_model(qd_test::TestModelFormat::Safetensors, &error);
    ASSERT_FALSE(model.empty()) << error;
    Scratch scratch;
    const std::string first = scratch.root() + "/first.png", again = scratch.root() + "/again.png";
    const std::vector<std::string> common = {"--model", model, "--steps", "1", "--threads", "2"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = common;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    const ToolRun drawn = scratch.run(QD_GENERATE_PATH, with({"--seed", "-1", "--out", first}));
    ASSERT_EQ(drawn.exit_code, 0) << drawn.out << drawn.err;
    const std::string seed = drawn_seed(drawn.out);
    ASSERT_FALSE(seed.empty()) << drawn.out;
    const ToolRun repeated = scratch.run(QD_GENERATE_PATH, with({"--seed", seed, "--out", again}));
    ASSERT_EQ(repeated.exit_code, 0) << repeated.out << repeated.err;
    EXPECT_EQ(drawn_seed(repeated.out), "") << "a given seed is used as it is";
    const std::string a = read_file(first), b = read_file(again);
    ASSERT_FALSE(a.empty());
    EXPECT_TRUE(a == b) << "seed " << seed << " did not make the same image again";

    const ToolRun other = scratch.run(QD_GENERATE_PATH, {"--model", "/nonexistent.safetensors", "--seed", "-5"});
    EXPECT_NE(drawn_seed(other.out), "");
    EXPECT_NE(drawn_seed(other.out), seed);
}

// What a host shows of a failed load is the first error line: for a backend
// that names no device, that line lists the devices there are.
TEST(ToolArguments, UnknownBackendListsTheDevices) {
    std::string error;
    const std::string model = qd_test::ensure_test_model(qd_test::TestModelFormat::Safetensors, &error);
    ASSERT_FALSE(model.empty()) << error;
    Scratch scratch;
    const ToolRun r = scratch.run(QD_GENERATE_PATH, {"--model", model, "--backend", "nosuch", "--threads", "2"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex("backend 'nosuch' was not found; devices: CPU \\(cpu, [0-9]+\\.[0-9]{2} MB free of "
                          "[0-9]+\\.[0-9]{2} MB\\)")))
        << r.err;
    EXPECT_TRUE(r.left.empty());
}

// make_test_model that cannot finish a file (here a file-size limit, as a
// full disk) says so and leaves no cut model under the name: a new name
// stays free, and a model written before keeps its bytes.
TEST(ToolArguments, TestModelWriterKeepsWhatWasThereWhenItCannotFinish) {
    Scratch scratch;
    const struct {
        const char* layout;
        const char* file;
    } cases[] = {{"safetensors", "sd1-test.safetensors"}, {"gguf", "sd1-test.gguf"}};
    const std::string earlier = "a model written before";
    for (const auto& c : cases) {
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(std::string(c.layout) + (existing ? ", over an earlier file" : ", a new file"));
            auto lay_out = [&](const std::string& cwd) {
                if (!existing) return;
                mkdir((cwd + "/set").c_str(), 0755);
                std::ofstream(cwd + "/set/" + c.file, std::ios::binary) << earlier;
            };
            const ToolRun r = scratch.run(QD_MAKE_TEST_MODEL_PATH, {"set", c.layout}, 1 << 20, lay_out);
            EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
            EXPECT_NE(r.err.find("make_test_model: "), std::string::npos) << r.err;
            EXPECT_EQ(joined(r.left), "'set'");
            const std::string set = scratch.root() + "/cwd/set";
            EXPECT_EQ(joined(entries(set)), existing ? "'" + std::string(c.file) + "'" : "")
                << "a cut " << c.file << " or a temporary was left";
            if (existing) EXPECT_EQ(read_file(set + "/" + c.file), earlier);
        }
    }
}

// An --out that is the model or the VAE file, by any name (the same
// string, another spelling, a hard link, a symbolic link), is refused
// before the load, naming the file, which keeps its bytes.
TEST(ToolArguments, HostRefusesToWriteOverItsInputs) {
    Scratch scratch;
    const std::string in = scratch.root() + "/in";
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    const std::string model = in + "/m.safetensors", vae = in + "/v.safetensors";
    const std::string model_bytes = "not a model, only bytes that must stay", vae_bytes = "the vae's bytes";
    std::ofstream(model, std::ios::binary) << model_bytes;
    std::ofstream(vae, std::ios::binary) << vae_bytes;
    ASSERT_EQ(link(model.c_str(), (in + "/hard.png").c_str()), 0);
    ASSERT_EQ(symlink(model.c_str(), (in + "/soft.png").c_str()), 0);
    ASSERT_EQ(symlink("soft.png", (in + "/chain.png").c_str()), 0);
    const struct {
        std::string out;
        std::string named;  // the input the refusal names
    } cases[] = {
        {model, model},
        {in + "/./m.safetensors", model},
        {in + "/hard.png", model},
        {in + "/soft.png", model},
        {in + "/chain.png", model},
        {vae, vae},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        const ToolRun r = scratch.run(QD_GENERATE_PATH, {"--model", model, "--vae", vae, "--out", c.out});
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_EQ(r.err, "failed to write output PNG '" + c.out + "': it is '" + c.named +
                             "', a file the loaded model reads\n");
        EXPECT_EQ(read_file(model), model_bytes);
        EXPECT_EQ(read_file(vae), vae_bytes);
        EXPECT_TRUE(r.left.empty()) << joined(r.left);
    }
}

std::string folder_of(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

// The demo script makes the random test set at 64x64 in 4 steps, and a model
// of one's own at its family's size in 20 steps: the family is the one the
// engine detects in the file (the SD 1.x and SDXL test sets stand in for
// one's own here). Asked with --dry-run, which prints the commands and
// writes nothing; QD_WIDTH, QD_HEIGHT and QD_STEPS still override.
TEST(ToolArguments, DemoPicksTheFamilysSizeAndSteps) {
    std::string error;
    const std::string sd1 = qd_test::ensure_test_model(qd_test::TestModelFormat::Safetensors, &error);
    ASSERT_FALSE(sd1.empty()) << error;
    const std::string sdxl = qd_test::ensure_sdxl_test_model(qd_test::TestModelFormat::Safetensors, &error);
    ASSERT_FALSE(sdxl.empty()) << error;
    Scratch scratch;
    const std::string empty = scratch.root() + "/no-test-set";
    ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
    const std::string demo = std::string(QD_SOURCE_DIR) + "/tools/setup/demo.sh";
    const std::string base = "env -u QD_MODEL -u QD_VAE -u QD_WIDTH -u QD_HEIGHT -u QD_STEPS -u QD_OUT BUILD_DIR='" +
                             folder_of(QD_GENERATE_PATH) + "' QD_TEST_MODEL_DIR='" + empty + "' ";
    const struct {
        const char* name;
        std::string settings;  // environment before the script
        std::string model;     // "": the test set
        const char* chosen;    // part of the printed host command
    } cases[] = {
        {"the test set", "", "", "--width 64 --height 64 --steps 4 "},
        {"an SD 1.x model", "", sd1, "--width 512 --height 512 --steps 20 "},
        {"an SDXL model", "", sdxl, "--width 1024 --height 1024 --steps 20 "},
        {"an SD 1.x model, size and steps given", "QD_WIDTH=96 QD_HEIGHT=128 QD_STEPS=3 ", sd1,
         "--width 96 --height 128 --steps 3 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const qd_test::ShellRun r = qd_test::run_shell(base + c.settings + "bash '" + demo + "' --dry-run" +
                                                       (c.model.empty() ? "" : " '" + c.model + "'"));
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_NE(r.output.find("/qd_generate --model "), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(c.chosen), std::string::npos) << r.output;
        // The missing test set is named, not written.
        EXPECT_EQ(r.output.find("/make_test_model ") != std::string::npos, c.model.empty()) << r.output;
        EXPECT_TRUE(entries(empty).empty()) << joined(entries(empty));
    }
    // The families the test sets do not cover, and SD 2.x by its prediction.
    const struct {
        const char* version;
        int v_prediction;
        const char* chosen;
    } families[] = {
        {"SD 1.x Inpaint", 0, "512 512 20"}, {"Instruct-Pix2Pix", 0, "512 512 20"}, {"SDXS (512-DS)", 0, "512 512 20"},
        {"SD 2.x", 0, "512 512 20"},         {"SD 2.x", 1, "768 768 20"},           {"SD 2.x Inpaint", 0, "512 512 20"},
        {"SDXL (SSD1B)", 0, "1024 1024 20"}, {"SD3.x", 0, "1024 1024 20"},          {"Flux", 0, "1024 1024 20"},
        {"Qwen Image", 0, "1024 1024 20"},   {"Wan 2.x", 0, "832 480 20"},          {"LTXAV", 0, "832 480 20"},
        {"", 0, "512 512 20"},
    };
    for (const auto& f : families) {
        SCOPED_TRACE(std::string("'") + f.version + "'");
        const qd_test::ShellRun r =
            qd_test::run_shell("bash -c 'source \"$1\" && demo_settings \"$2\" \"$3\"' bash '" + demo + "' '" +
                               f.version + "' " + std::to_string(f.v_prediction));
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(r.output, std::string(f.chosen) + "\n");
    }
}

}  // namespace
