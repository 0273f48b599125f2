// The file --read fills: opened as a temporary beside it before anything is sent, written
// and renamed over it only when every byte came, removed otherwise.
#pragma once
#include "flash/job.h"

// Opens the temporary beside the job's read file. False with the message on standard error
// and, one line, in the job's setup reason.
bool openReadCopy(FlashJob& job);
// A run that read everything: the copy in its format into the temporary, renamed over the
// file, its SHA-256 and what it holds on standard error (a failure marks the copy failed).
// Any other run: the temporary removed, the file as it was.
void finishReadCopy(FlashJob& job);
