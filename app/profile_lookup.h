// Where --profile=VALUE points: a path as given when it names a file (a path separator or a
// .toml ending), else a profile name looked up in the installed profile folder and then in
// profiles/ beside the executable (a build tree).
#pragma once
#include <string>
#include <vector>

#include "flash/job.h"

// True when --profile=`value` names a file (a path separator or a .toml ending), not a
// profile's name.
bool profileValueNamesAFile(const std::string& value);
// The folders a profile name is looked up in, in order, for an executable at `executable`.
std::vector<std::string> profileFolders(const std::string& executable);
// The file --profile=`value` reads. False, with the reason (the names tried), when `value` is
// a name that no folder holds or not a valid name.
bool findProfileFile(const std::string& value, const std::string& executable, std::string& path,
                     std::string& reason);
// Reads the profile that settings.profileArgument names (none: the built-in one stays) into
// settings.profile; why it cannot be used goes to settings.profileRefusal, for the run to
// refuse in its set-up, where the other files' failures are told and recorded.
void readSettingsProfile(JobSettings& settings, const std::string& executable);
