// ferrox-sim: serves emulated instruments on loopback addresses until
// SIGTERM or SIGINT. Prints "ready" once every listener accepts.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "SimServer.h"

namespace {

// Set only between a successful Open and the end of Run, so a signal outside that window does
// nothing.
ferrox::sim::TSimServer *gServer = nullptr;

// Stop is the one server call allowed in a signal handler; it makes Run return.
extern "C" void OnSignal(int) {
    if (gServer != nullptr) gServer->Stop();
}

}  // namespace

int main(int argc, char **argv) {
    using namespace ferrox::sim;
    std::vector<std::string> addresses;
    std::string configFile, preset;
    bool verbose = false;
    // Zero means the option was not given, since the range check rejects it.
    double timeScale = 0;
    CLI::App app{"Emulated instruments on loopback addresses, ports 23456 to 23458."};
    app.add_option("--address", addresses, "loopback address 127.0.0.N of one instrument");
    app.add_option("--config", configFile, "JSON configuration file")->check(CLI::ExistingFile);
    std::string names;
    for (const std::string &n : SimPresetNames()) names += (names.empty() ? "" : ", ") + n;
    app.add_option("--preset", preset, "instrument preset: " + names);
    app.add_flag("--verbose", verbose, "trace every message on stderr");
    app.add_option("--time-scale", timeScale,
                   "simulated seconds per real second, for every instrument (over the config)")
        ->check(CLI::Range(1e-6, 1e6));
    std::string firmware;
    app.add_option("--firmware", firmware,
                   "none: every channel of every instrument starts without firmware")
        ->check(CLI::IsMember({"none", "preset"}));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // app.exit gives 0 for --help and non-zero for a bad command line, which is reported as
        // exit code 2.
        const int rc = app.exit(e);  // prints help or the error
        return rc == 0 ? 0 : 2;
    }

    std::string text;
    if (!configFile.empty()) {
        std::ifstream f(configFile);
        std::stringstream ss;
        ss << f.rdbuf();
        // A file that could not be opened or read leaves f failed.
        if (!f) {
            std::fprintf(stderr, "ferrox-sim: cannot read %s\n", configFile.c_str());
            return 2;
        }
        text = ss.str();
    }
    TSimConfig cfg;
    // Empty text means no config file was given; the config is then built from the preset and
    // addresses alone.
    if (std::string err = SimBuildConfig(text, preset, addresses, cfg); !err.empty()) {
        std::fprintf(stderr, "ferrox-sim: %s\n", err.c_str());
        return 2;
    }

    // These overrides run after the config is built, so they take precedence over it.
    if (timeScale > 0)
        for (TSimBoard &b : cfg.boards) b.run.timeScale = timeScale;
    if (firmware == "none")
        for (TSimBoard &b : cfg.boards) SimClearFirmware(b);

    TSimServer server(cfg.boards);
    if (verbose) server.SetTrace(stderr);
    if (std::string err = server.Open(); !err.empty()) {
        std::fprintf(stderr, "ferrox-sim: %s\n", err.c_str());
        return 1;
    }
    gServer = &server;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // Writing to a closed connection then fails with an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    // Printed after Open, so every listener already accepts; the flush matters when stdout is a
    // pipe that a parent reads line by line.
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    const int rc = server.Run();
    // Cleared before the server is destroyed, so a late signal cannot reach it.
    gServer = nullptr;
    return rc;
}
