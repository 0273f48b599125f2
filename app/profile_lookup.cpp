// Finding a profile by name: share/tavrin/profiles next to the installed bin/, then profiles/
// beside the executable, where the build copies the repository's profiles.
#include "app/profile_lookup.h"

#include <fstream>

#include "can/device_profile.h"

namespace {

// Turns the profile value from the settings into a file path and loads that file into the job's
// settings. readSettingsProfile drives it: findProfileFile passes a path through or checks the
// name and tries the folders in order, then readDeviceProfile reads the result. A failure travels
// as text in reason and ends in settings.profileRefusal, so nothing here prints or stops the run.
std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// A name is letters, digits, '_', '-' and '.', not starting with '.': it stays inside the
// folder it is looked up in.
bool validName(const std::string& name) {
  if (name.empty() || name[0] == '.') {
    return false;
  }
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-' || c == '.';
    if (!plain) {
      return false;
    }
  }
  return true;
}

// Tests by opening, so a file without read permission counts as absent and the search moves on.
bool readable(const std::string& path) { return std::ifstream(path, std::ios::binary).good(); }

}  // namespace

bool profileValueNamesAFile(const std::string& value) {
  const std::string suffix = ".toml";
  // The size test guards an unsigned subtraction that would wrap for values under five characters.
  // The match is case-sensitive: "unit.TOML" counts as a name.
  return value.find_first_of("/\\") != std::string::npos ||
         (value.size() >= suffix.size() &&
          value.compare(value.size() - suffix.size(), suffix.size(), suffix) == 0);
}

std::vector<std::string> profileFolders(const std::string& executable) {
  const std::string bin = folderOf(executable);
  return {bin + "/../share/tavrin/profiles", bin + "/profiles"};
}

bool findProfileFile(const std::string& value, const std::string& executable, std::string& path,
                     std::string& reason) {
  if (profileValueNamesAFile(value)) {
    // Whether the file exists is not tested here, unlike for a name.
    path = value;
    return true;
  }
  if (!validName(value)) {
    reason = "profile name \"" + value + "\" is not a name (letters, digits, '_', '-', '.')";
    return false;
  }
  std::string tried;
  for (const std::string& folder : profileFolders(executable)) {
    const std::string candidate = folder + "/" + value + ".toml";
    if (readable(candidate)) {
      path = candidate;
      return true;
    }
    tried += (tried.empty() ? "" : ", ") + candidate;
  }
  reason = "no profile named \"" + value + "\" (looked for " + tried + ")";
  return false;
}

void readSettingsProfile(JobSettings& settings, const std::string& executable) {
  std::string path;
  std::string reason;
  // The || skips reading after a failed lookup, so reason keeps the lookup's text.
  if (!settings.profileArgument.empty() &&
      (!findProfileFile(settings.profileArgument, executable, path, reason) ||
       !readDeviceProfile(path, settings.profile, reason))) {
    settings.profileRefusal = reason;
  }
}
