// Stand-in for the AmneziaWG 3 service host, started by the tests as a real child.
//
//   --install <service> <tunnel> <configuration>   checks the configuration file, then
//                                                  "creates" the service and its adapter
//   --uninstall <service>                          removes both
//
// Simulated Windows reads what it leaves in the state folder: "services/<service>.json"
// ({"state", "tunnel"}) and "adapters/<tunnel>" (the adapter; the stand-in engine puts
// its adapters in the same folder).
//
// Controls: "service-host-standin.json" beside the executable (keys):
//   stateDirectory     the state folder (required; without it every command fails)
//   installExit        exit code of --install; non-zero: nothing is created
//   uninstallExit      exit code of --uninstall
//   keepService        true: --uninstall leaves the service and the adapter in place
//   serviceState       the state an installed service reports (default "RUNNING")
//   createAdapter      false: the service never brings its adapter up
//   argsLog            appends each command line to this file
//   configLog          appends the configuration's key names (never values) to this file
//   configModeLog      appends the configuration file's permission bits (octal, "600") to this file

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

Json g_controls = Json::object();

void loadControls()
{
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    std::ifstream file(self.parent_path() / "service-host-standin.json");
    if (file) {
        g_controls = Json::parse(file, nullptr, false);
        if (!g_controls.is_object())
            g_controls = Json::object();
    }
}

int controlInt(const char *key, int fallback)
{
    const auto it = g_controls.find(key);
    return it != g_controls.end() && it->is_number_integer() ? it->get<int>() : fallback;
}

bool controlBool(const char *key, bool fallback)
{
    const auto it = g_controls.find(key);
    return it != g_controls.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::string controlText(const char *key, const std::string &fallback = {})
{
    const auto it = g_controls.find(key);
    return it != g_controls.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::string trim(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The key names of the configuration, "[Section]" lines included, one per line.
bool readConfiguration(const std::string &path, std::vector<std::string> &keys)
{
    std::ifstream file(path);
    if (!file)
        return false;
    std::string line;
    bool sawInterface = false;
    bool sawPrivateKey = false;
    bool sawPeer = false;
    while (std::getline(file, line)) {
        const std::string trimmed = trim(line);
        if (trimmed.empty() || trimmed[0] == '#')
            continue;
        if (trimmed.front() == '[') {
            keys.push_back(trimmed);
            sawInterface = sawInterface || trimmed == "[Interface]";
            sawPeer = sawPeer || trimmed == "[Peer]";
            continue;
        }
        const auto equals = trimmed.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = trim(trimmed.substr(0, equals));
        keys.push_back(key);
        sawPrivateKey = sawPrivateKey || (key == "PrivateKey" && !trim(trimmed.substr(equals + 1)).empty());
    }
    return sawInterface && sawPrivateKey && sawPeer;
}

int install(const fs::path &state, const std::string &service, const std::string &tunnel, const std::string &config)
{
    const int code = controlInt("installExit", 0);
    if (code != 0) {
        std::cerr << "Error: failed to install the tunnel service (stand-in)\n";
        return code;
    }
    std::vector<std::string> keys;
    if (!readConfiguration(config, keys)) {
        std::cerr << "Error: unable to read the tunnel configuration " << config << "\n";
        return 3;
    }
    const std::string configLog = controlText("configLog");
    if (!configLog.empty()) {
        std::ofstream out(configLog, std::ios::app);
        for (const std::string &key : keys)
            out << key << "\n";
    }
    const std::string modeLog = controlText("configModeLog");
    if (!modeLog.empty()) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(fs::status(config).permissions() & fs::perms::mask));
        std::ofstream(modeLog, std::ios::app) << mode << "\n";
    }
    fs::create_directories(state / "services");
    fs::create_directories(state / "adapters");
    std::ofstream(state / "services" / (service + ".json"))
        << Json{{"state", controlText("serviceState", "RUNNING")}, {"tunnel", tunnel}}.dump() << "\n";
    if (controlBool("createAdapter", true))
        std::ofstream(state / "adapters" / tunnel) << "service " << service << "\n";
    std::cout << "Installed " << service << "\n";
    return 0;
}

int uninstall(const fs::path &state, const std::string &service)
{
    const int code = controlInt("uninstallExit", 0);
    if (controlBool("keepService", false)) {
        std::cerr << "Error: the service is marked for deletion (stand-in)\n";
        return code != 0 ? code : 1;
    }
    const fs::path record = state / "services" / (service + ".json");
    std::ifstream file(record);
    if (file) {
        const Json json = Json::parse(file, nullptr, false);
        file.close();
        if (json.is_object() && json.contains("tunnel") && json["tunnel"].is_string())
            fs::remove(state / "adapters" / json["tunnel"].get<std::string>());
        fs::remove(record);
    } else if (code == 0) {
        std::cerr << "Error: the service does not exist\n";
        return 1060;
    }
    if (code != 0)
        std::cerr << "Error: uninstall reported a failure (stand-in)\n";
    return code;
}

} // namespace

int main(int argc, char **argv)
{
    loadControls();
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::string argsLog = controlText("argsLog");
    if (!argsLog.empty()) {
        std::ofstream out(argsLog, std::ios::app);
        for (const std::string &arg : args)
            out << arg << '\t';
        out << "\n";
    }
    const std::string state = controlText("stateDirectory");
    if (state.empty()) {
        std::cerr << "Error: no state folder (stand-in controls missing)\n";
        return 2;
    }
    if (args.size() == 4 && args[0] == "--install")
        return install(state, args[1], args[2], args[3]);
    if (args.size() == 2 && args[0] == "--uninstall")
        return uninstall(state, args[1]);
    std::cerr << "usage: tovra-awg3-service-host --install <service> <tunnel> <config> | --uninstall <service>\n";
    return 2;
}
