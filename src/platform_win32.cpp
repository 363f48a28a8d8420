// SPDX-License-Identifier: MIT
// The platform unit on Windows: the pause, the output directory and its files, stop requests
// from the console. platform_posix.cpp is the same for POSIX systems; CMake builds one of them.
#include "platform.h"
#include "walk.h"

#include "constants.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdint>
#include <io.h>
#include <new>
#include <string>
// windows.h first: the others need its types.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>
// clang-format on

// Windows reports failures as GetLastError() codes, the tool as errno values for strerror(): map
// them the way the C runtime does for its own file functions, so that one cause gives one message
// whichever call met it. A file that another program holds open without the sharing a call needs
// is EBUSY, which file_error_text() words as such: "Permission denied" would send the user looking
// at permissions.
static int errno_from_windows(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
        return ENOENT;
    case ERROR_SHARING_VIOLATION:
        return EBUSY;
    case ERROR_ACCESS_DENIED:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_NETWORK_ACCESS_DENIED:
        return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
        return EINVAL;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    default:
        return EIO;
    }
}

void platform_init() {}

int write_text(FILE *stream, const char *text) {
    // A console shows the characters; narrow output would go through its code page, which may
    // lack them (a user folder named in another script). Redirected output gets the UTF-8 bytes.
    // The standard handles as the system has them (redirecting a standard stream sets them too):
    // asking the C runtime for a closed stream's handle may end the process under the UCRT.
    HANDLE handle = stream == stdout   ? GetStdHandle(STD_OUTPUT_HANDLE)
                    : stream == stderr ? GetStdHandle(STD_ERROR_HANDLE)
                                       : INVALID_HANDLE_VALUE;
    DWORD mode = 0;
    wchar_t wide[2 * WALK_PATH_SIZE];
    if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
        int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, 2 * WALK_PATH_SIZE);
        DWORD written = 0;
        fflush(stream); // what the stream holds comes first
        if (n > 0 && WriteConsoleW(handle, wide, static_cast<DWORD>(n - 1), &written, nullptr))
            return 0;
    }
    return fputs(text, stream) < 0 ? errno : 0;
}

void pause_ms(unsigned int ms) {
    Sleep(ms);
}

namespace {

// ntdll's file calls open a name relative to a directory handle, which the Win32 file functions
// cannot: every folder of the walk and every frame file is reached through the folder before it,
// so nothing done to a path can steer a step elsewhere. Found by name, as they are documented.
using NtStatus = LONG;
constexpr NtStatus NT_ACCESS_DENIED = static_cast<NtStatus>(0xC0000022);
constexpr NtStatus NT_NAME_NOT_FOUND = static_cast<NtStatus>(0xC0000034);
constexpr NtStatus NT_NAME_COLLISION = static_cast<NtStatus>(0xC0000035);
constexpr NtStatus NT_NOT_A_DIRECTORY = static_cast<NtStatus>(0xC0000103);
constexpr NtStatus NT_FILE_IS_A_DIRECTORY = static_cast<NtStatus>(0xC00000BA);
constexpr NtStatus NT_SHARING_VIOLATION = static_cast<NtStatus>(0xC0000043);
constexpr NtStatus NT_DELETE_PENDING = static_cast<NtStatus>(0xC0000056);
constexpr NtStatus NT_CANNOT_DELETE = static_cast<NtStatus>(0xC0000121); // read-only, or mapped
// What a system answers for an information class or flag it does not have (wine 8.0: not
// implemented).
constexpr NtStatus NT_NOT_IMPLEMENTED = static_cast<NtStatus>(0xC0000002);
constexpr NtStatus NT_INVALID_INFO_CLASS = static_cast<NtStatus>(0xC0000003);
constexpr NtStatus NT_INVALID_PARAMETER = static_cast<NtStatus>(0xC000000D);
constexpr NtStatus NT_NOT_SUPPORTED = static_cast<NtStatus>(0xC00000BB);
constexpr ULONG FILE_RENAME_INFORMATION_CLASS = 10;
constexpr ULONG FILE_DISPOSITION_INFORMATION_CLASS = 13;
// The POSIX-semantics forms of both (later Windows 10 builds): a rename over a frame file that a
// viewer holds open (sharing delete) or that is read-only goes through, the viewer keeping the
// earlier file; a removed name is gone at once, not pending until the last holder lets go.
constexpr ULONG FILE_RENAME_INFORMATION_EX_CLASS = 65;
constexpr ULONG FILE_DISPOSITION_INFORMATION_EX_CLASS = 64;
constexpr ULONG RENAME_REPLACE_IF_EXISTS = 0x1;
constexpr ULONG RENAME_POSIX_SEMANTICS = 0x2;
constexpr ULONG RENAME_IGNORE_READONLY_ATTRIBUTE = 0x40;
constexpr ULONG DISPOSITION_DELETE = 0x1;
constexpr ULONG DISPOSITION_POSIX_SEMANTICS = 0x2;
constexpr ULONG DISPOSITION_IGNORE_READONLY_ATTRIBUTE = 0x10;
constexpr ULONG IO_REPARSE_TAG_SYMBOLIC_LINK = 0xA000000C;
constexpr ULONG IO_REPARSE_TAG_JUNCTION = 0xA0000003;

bool lacks_posix_semantics(NtStatus status) {
    return status == NT_NOT_IMPLEMENTED || status == NT_INVALID_INFO_CLASS ||
           status == NT_INVALID_PARAMETER || status == NT_NOT_SUPPORTED;
}
constexpr ULONG FILE_ATTRIBUTE_TAG_INFORMATION_CLASS = 35;
constexpr ULONG FILE_BASIC_INFORMATION_CLASS = 4;

struct DirectoryInformation { // one entry of a folder's listing, FILE_FULL_DIR_INFORMATION
    ULONG next_entry, file_index;
    LARGE_INTEGER creation, access, write, change, end_of_file, allocation;
    ULONG attributes, name_bytes;
    ULONG reparse_tag; // the size of the extended attributes, but a reparse point's tag
    WCHAR name[MAX_PATH];
};
constexpr ULONG FILE_FULL_DIRECTORY_INFORMATION_CLASS = 2;
struct BasicInformation {
    LARGE_INTEGER creation, access, write, change;
    ULONG attributes;
};
struct AttributeTagInformation {
    ULONG attributes;
    ULONG reparse_tag;
};
struct RenameInformation {
    ULONG flags;           // FileRenameInformation reads its first byte as ReplaceIfExists
    HANDLE root_directory; // the new name is relative to it
    ULONG name_bytes;
    WCHAR name[FRAME_NAME_SIZE];
};
struct DispositionInformation {
    ULONG flags; // FileDispositionInformation reads its first byte as DeleteFile
};

struct Ntdll {
    NtStatus(NTAPI *create_file)(HANDLE *, ACCESS_MASK, OBJECT_ATTRIBUTES *, IO_STATUS_BLOCK *,
                                 LARGE_INTEGER *, ULONG, ULONG, ULONG, ULONG, void *, ULONG);
    NtStatus(NTAPI *query_information)(HANDLE, IO_STATUS_BLOCK *, void *, ULONG, ULONG);
    NtStatus(NTAPI *set_information)(HANDLE, IO_STATUS_BLOCK *, void *, ULONG, ULONG);
    NtStatus(NTAPI *query_directory)(HANDLE, HANDLE, void *, void *, IO_STATUS_BLOCK *, void *,
                                     ULONG, ULONG, BOOLEAN, UNICODE_STRING *, BOOLEAN);
    ULONG(NTAPI *to_win32)(NtStatus);
};

template <typename Function> void load(HMODULE module, const char *name, Function *function) {
    *function = reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

// Looked up once; the table never changes after. nullptr when ntdll lacks one of them.
const Ntdll *ntdll() {
    static const Ntdll table = [] {
        Ntdll t{};
        if (HMODULE module = GetModuleHandleW(L"ntdll.dll")) {
            load(module, "NtCreateFile", &t.create_file);
            load(module, "NtQueryInformationFile", &t.query_information);
            load(module, "NtSetInformationFile", &t.set_information);
            load(module, "NtQueryDirectoryFile", &t.query_directory);
            load(module, "RtlNtStatusToDosError", &t.to_win32);
        }
        return t;
    }();
    bool complete = table.create_file && table.query_information && table.set_information &&
                    table.query_directory && table.to_win32;
    return complete ? &table : nullptr;
}

// The table for a directory that open_output_directory() opened: it opens none without it.
const Ntdll &opened_ntdll() {
    const Ntdll *nt = ntdll();
    if (nt == nullptr) // never so: said for the static analysers, which cannot see it
        abort();
    return *nt;
}

int errno_from_status(const Ntdll &nt, NtStatus status) {
    // Win32 calls these ERROR_DIRECTORY and ERROR_ACCESS_DENIED, whose texts point elsewhere.
    if (status == NT_NOT_A_DIRECTORY)
        return ENOTDIR;
    if (status == NT_FILE_IS_A_DIRECTORY)
        return EISDIR;
    return errno_from_windows(nt.to_win32(status));
}

// `name` (one component, `length` characters) in the directory `parent`, as the object the
// system calls by that name: never through a reparse point standing there.
struct Relative {
    UNICODE_STRING string;
    OBJECT_ATTRIBUTES object;
    Relative(HANDLE parent, const wchar_t *name, size_t length, void *security = nullptr) {
        string.Buffer = const_cast<PWSTR>(name);
        string.Length = string.MaximumLength = static_cast<USHORT>(length * sizeof(wchar_t));
        InitializeObjectAttributes(&object, &string, OBJ_CASE_INSENSITIVE, parent, security);
    }
};

NtStatus open_in(const Ntdll &nt, HANDLE parent, const wchar_t *name, size_t length,
                 ACCESS_MASK access, ULONG share, ULONG disposition, ULONG options,
                 ULONG attributes, void *security, HANDLE *handle) {
    Relative at(parent, name, length, security);
    IO_STATUS_BLOCK done{};
    NtStatus status = nt.create_file(
        handle, access | SYNCHRONIZE, &at.object, &done, nullptr, attributes, share, disposition,
        options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (status < 0)
        *handle = nullptr;
    return status;
}

// A frame file's or the lock file's name, widened (they are ASCII).
size_t widen(const char *name, wchar_t *wide, size_t size) {
    size_t n = 0;
    for (; name[n] != '\0' && n + 1 < size; n++)
        wide[n] = static_cast<unsigned char>(name[n]);
    wide[n] = L'\0';
    return n;
}

constexpr ULONG SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Who runs the tool: the token's user.
struct Identity {
    alignas(void *) BYTE user_sid[SECURITY_MAX_SID_SIZE];
    PSID user() const { return const_cast<BYTE *>(user_sid); }
};

int who_am_i(Identity *me) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return errno_from_windows(GetLastError());
    union {
        TOKEN_USER user;
        BYTE bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    } info;
    DWORD size = 0;
    bool ok = GetTokenInformation(token, TokenUser, &info, sizeof(info), &size) &&
              CopySid(sizeof(me->user_sid), me->user_sid, info.user.User.Sid);
    DWORD error = GetLastError();
    CloseHandle(token);
    return ok ? 0 : errno_from_windows(error);
}

// A security descriptor that gives the user alone full control, inherited by whatever is made
// inside, and nothing from the folder above: for the folders the walk creates and the lock file.
struct PrivateSecurity {
    SECURITY_DESCRIPTOR descriptor;
    alignas(DWORD) BYTE acl[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE];
};

int make_private(PrivateSecurity *security, const Identity &me) {
    ACL *acl = reinterpret_cast<ACL *>(security->acl);
    bool ok =
        InitializeAcl(acl, sizeof(security->acl), ACL_REVISION) &&
        AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                              FILE_ALL_ACCESS, me.user()) &&
        InitializeSecurityDescriptor(&security->descriptor, SECURITY_DESCRIPTOR_REVISION) &&
        SetSecurityDescriptorDacl(&security->descriptor, TRUE, acl, FALSE) &&
        SetSecurityDescriptorControl(&security->descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    return ok ? 0 : errno_from_windows(GetLastError());
}

// What the walk and the lock need before they make anything: who runs the tool and the user-only
// descriptor for what it creates, kept in the OutputDirectory (its descriptor points into itself).
struct PrivateWork {
    Identity me;
    PrivateSecurity security;
};
static_assert(sizeof(PrivateWork) <= static_cast<size_t>(PRIVATE_WORK_SIZE) &&
                  alignof(PrivateWork) <= 8,
              "OutputDirectory::private_work holds a PrivateWork");

// Works it out in `dir`. Returns 0 or an errno value.
int start_private_work(OutputDirectory *dir) {
    // cppcheck takes `work` for uninitialised: it does not see the placement new initialise it.
    // cppcheck-suppress legacyUninitvar
    PrivateWork *work = new (dir->private_work) PrivateWork{};
    int error = who_am_i(&work->me);
    return error == 0 ? make_private(&work->security, work->me) : error;
}

PrivateWork *private_work(OutputDirectory *dir) {
    return std::launder(reinterpret_cast<PrivateWork *>(dir->private_work));
}

constexpr size_t SID_TEXT_SIZE = 192;

void sid_text(PSID sid, char text[SID_TEXT_SIZE]) {
    char *string = nullptr;
    if (ConvertSidToStringSidA(sid, &string)) {
        snprintf(text, SID_TEXT_SIZE, "%s", string);
        LocalFree(string);
    } else {
        snprintf(text, SID_TEXT_SIZE, "an unknown account");
    }
}

// An account as a user knows it: "BUILTIN\\Administrators (S-1-5-32-544)", "Everyone (S-1-1-0)";
// the SID alone where the machine cannot name it (an account of an unreachable domain, a deleted
// one).
constexpr size_t ACCOUNT_TEXT_SIZE = size_t{3} * 256 + SID_TEXT_SIZE;

void account_text(PSID sid, char text[ACCOUNT_TEXT_SIZE]) {
    char sid_string[SID_TEXT_SIZE];
    sid_text(sid, sid_string);
    wchar_t name[256], domain[256];
    DWORD name_size = 256, domain_size = 256;
    SID_NAME_USE use;
    char name_text[3 * 256], domain_text[3 * 256];
    if (sid == nullptr ||
        !LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use) ||
        WideCharToMultiByte(CP_UTF8, 0, name, -1, name_text, sizeof(name_text), nullptr, nullptr) <=
            0 ||
        WideCharToMultiByte(CP_UTF8, 0, domain, -1, domain_text, sizeof(domain_text), nullptr,
                            nullptr) <= 0) {
        snprintf(text, ACCOUNT_TEXT_SIZE, "%s", sid_string);
        return;
    }
    snprintf(text, ACCOUNT_TEXT_SIZE, "%s%s%s (%s)", domain_text, domain_text[0] ? "\\" : "",
             name_text, sid_string);
}

// The accounts that run the system: what they own or may change is as safe as the system itself.
bool is_system_account(PSID sid) {
    static const char TRUSTED_INSTALLER[] =
        "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
    if (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid))
        return true;
    char text[SID_TEXT_SIZE];
    sid_text(sid, text);
    return strcmp(text, TRUSTED_INSTALLER) == 0;
}

// An account whose rights in an access list are ours or the system's: the user, the system's
// accounts, and the placeholders for whoever creates a file (us) and for the owner (checked).
bool is_trusted(PSID sid, const Identity &me) {
    return EqualSid(sid, me.user()) || is_system_account(sid) ||
           IsWellKnownSid(sid, WinCreatorOwnerSid) || IsWellKnownSid(sid, WinCreatorOwnerRightsSid);
}

// Rights that let an account change what a folder holds: a folder on the way must not give them
// to another (the counterpart of a sticky directory: adding is fine, removing others' is not).
constexpr ACCESS_MASK CHANGES_ENTRIES = FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER;
// Rights that let an account write the output directory, or the files made in it.
constexpr ACCESS_MASK WRITES_DIRECTORY =
    FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | DELETE | CHANGES_ENTRIES;
constexpr ACCESS_MASK WRITES_FILE =
    FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC | WRITE_OWNER;

struct Grant {
    PSID account;
    ACCESS_MASK rights;
    bool to_files; // inherited by the files made in the folder
};

// The first entry of `acl` that allows an account other than ours and the system's any of
// `on_folder` on the folder itself, or any of `on_files` on the files made in it. Deny entries
// only take rights away, so they are passed over.
bool foreign_grant(ACL *acl, const Identity &me, ACCESS_MASK on_folder, ACCESS_MASK on_files,
                   Grant *grant) {
    GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                               FILE_ALL_ACCESS};
    for (DWORD i = 0; i < acl->AceCount; i++) {
        ACE_HEADER *header = nullptr;
        if (!GetAce(acl, i, reinterpret_cast<void **>(&header)))
            continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE &&
            header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) // same layout; its condition
            continue;                                            // is taken as met
        ACCESS_ALLOWED_ACE *ace = reinterpret_cast<ACCESS_ALLOWED_ACE *>(header);
        PSID account = &ace->SidStart;
        if (is_trusted(account, me))
            continue;
        ACCESS_MASK mask = ace->Mask;
        MapGenericMask(&mask, &mapping);
        if (!(header->AceFlags & INHERIT_ONLY_ACE) && (mask & on_folder) != 0) {
            *grant = {account, mask & on_folder, false};
            return true;
        }
        if ((header->AceFlags & OBJECT_INHERIT_ACE) && (mask & on_files) != 0) {
            *grant = {account, mask & on_files, true};
            return true;
        }
    }
    return false;
}

// What the check of a folder found beyond its verdict, for the folder after it: whether its
// security could be read at all, and who else may add a folder to it (`adder`, empty: no one).
struct Checked {
    bool unreadable;
    char adder[ACCOUNT_TEXT_SIZE];
};

// The owner and access list of the folder `handle`: `shown` names it in messages (nullptr: the
// output directory itself). A folder on the way must belong to us or the system and let no one
// else remove what is in it; the output directory must belong to us, SYSTEM or Administrators (an
// elevated run makes its folders theirs) and be writable by no one else, nor may the files made in
// it be. Returns 0, or an errno value with the reason.
int check_security(HANDLE handle, const char *shown, const Identity &me, char *reason,
                   size_t reason_size, Checked *checked) {
    bool last = shown == nullptr;
    PSID owner = nullptr;
    ACL *acl = nullptr;
    PSECURITY_DESCRIPTOR security = nullptr;
    DWORD error = GetSecurityInfo(handle, SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                  nullptr, &acl, nullptr, &security);
    checked->unreadable = error != ERROR_SUCCESS;
    checked->adder[0] = '\0';
    if (error != ERROR_SUCCESS) {
        int e = errno_from_windows(error);
        if (last)
            snprintf(reason, reason_size, "cannot read its owner: %s", file_error_text(e));
        else
            snprintf(reason, reason_size, "cannot read the owner of %s: %s", shown,
                     file_error_text(e));
        return e;
    }
    char account[ACCOUNT_TEXT_SIZE];
    int result = 0;
    bool ours = owner != nullptr &&
                (EqualSid(owner, me.user()) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                 IsWellKnownSid(owner, WinLocalSystemSid));
    Grant grant{};
    if (last && !ours) {
        char user[ACCOUNT_TEXT_SIZE];
        account_text(owner, account);
        account_text(me.user(), user);
        snprintf(reason, reason_size, "owned by %s, not by %s", account, user);
        result = EPERM;
    } else if (!last && !ours && !is_system_account(owner)) {
        account_text(owner, account);
        walk_reason(reason, reason_size, shown, "is owned by %s", account);
        result = EPERM;
    } else if (acl == nullptr) { // no access list at all: everyone may do everything
        if (last)
            snprintf(reason, reason_size, "has no access list: anyone may write it");
        else
            walk_reason(reason, reason_size, shown, "has no access list: anyone may change it");
        result = EPERM;
    } else if (foreign_grant(acl, me, last ? WRITES_DIRECTORY : CHANGES_ENTRIES,
                             last ? WRITES_FILE : 0, &grant)) {
        account_text(grant.account, account);
        unsigned long mask = grant.rights;
        if (!last)
            walk_reason(reason, reason_size, shown,
                        "lets %s remove what is in it (access mask 0x%08lx)", account, mask);
        else if (grant.to_files)
            snprintf(reason, reason_size,
                     "the files made in it would be writable by %s (access mask 0x%08lx)", account,
                     mask);
        else
            snprintf(reason, reason_size, "writable by %s (access mask 0x%08lx)", account, mask);
        result = EPERM;
    } else if (foreign_grant(acl, me, FILE_ADD_SUBDIRECTORY, 0, &grant)) {
        account_text(grant.account, checked->adder);
    }
    LocalFree(security);
    return result;
}

// What the walk holds each folder with: enough to go through it, to list it and to read what it
// is and who owns it.
constexpr ACCESS_MASK WALK_ACCESS =
    FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL | FILE_LIST_DIRECTORY;

// The reason for refusing a reparse point at `shown` (nullptr: the output directory), its kind
// named as the user would look for it.
int refuse_reparse_point(ULONG tag, const char *shown, DirectoryFailure *failure, char *reason,
                         size_t reason_size) {
    const char *kind = tag == IO_REPARSE_TAG_SYMBOLIC_LINK ? "a symbolic link"
                       : tag == IO_REPARSE_TAG_JUNCTION    ? "a junction"
                                                           : "a reparse point";
    *failure = DirectoryFailure::refuse;
    walk_reason(reason, reason_size, shown, "is %s", kind);
    return ELOOP;
}

// The folder's attributes, read on its handle: no reparse point, and a directory. `shown` as for
// check_security(). Returns 0, or an errno value with the reason.
int check_kind(const Ntdll &nt, HANDLE handle, const char *shown, DirectoryFailure *failure,
               char *reason, size_t reason_size) {
    AttributeTagInformation tag{};
    IO_STATUS_BLOCK done{};
    NtStatus status = nt.query_information(handle, &done, &tag, sizeof(tag),
                                           FILE_ATTRIBUTE_TAG_INFORMATION_CLASS);
    if (status < 0) {
        int error = errno_from_status(nt, status);
        *failure = DirectoryFailure::open;
        if (shown == nullptr)
            snprintf(reason, reason_size, "cannot read its attributes: %s", file_error_text(error));
        else
            snprintf(reason, reason_size, "cannot read the attributes of %s: %s", shown,
                     file_error_text(error));
        return error;
    }
    if (tag.attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return refuse_reparse_point(tag.reparse_tag, shown, failure, reason, reason_size);
    *failure = DirectoryFailure::refuse;
    if (!(tag.attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        snprintf(reason, reason_size, "%s", strerror(ENOTDIR));
        return ENOTDIR;
    }
    *failure = DirectoryFailure::none;
    return 0;
}

// Where the walk starts: after "C:/", or after "//server/share/" for a network path.
size_t walk_start(const char *path) {
    if (path[0] != '\0' && path[1] == ':')
        return path[2] == '/' || path[2] == '\\' ? 3 : 2;
    if ((path[0] == '/' || path[0] == '\\') && (path[1] == '/' || path[1] == '\\')) {
        const char *share = strpbrk(path + 2, "/\\");
        const char *after = share != nullptr ? strpbrk(share + 1, "/\\") : nullptr;
        return after != nullptr ? static_cast<size_t>(after - path) + 1 : strlen(path);
    }
    return path[0] == '/' || path[0] == '\\' ? 1 : 0;
}

// Opens the root the walk starts from: "\\?\C:\", "\\?\UNC\server\share\", or the current
// drive's root for a path that names no drive.
HANDLE open_root(const char *path, size_t start) {
    wchar_t root[PATH_BUFFER_SIZE];
    size_t n = 0;
    auto put = [&](const char *text, size_t length) { // UTF-8, as the path holds a server's name
        int wide = MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(length), root + n,
                                       static_cast<int>(PATH_BUFFER_SIZE - 1 - n));
        for (int i = 0; i < wide; i++, n++)
            root[n] = root[n] == L'/' ? L'\\' : root[n];
    };
    if (path[1] == ':') {
        put("\\\\?\\", 4);
        put(path, 2);
        put("\\", 1);
    } else if (start > 2) {
        put("\\\\?\\UNC\\", 8);
        put(path + 2, start - 2);
    } else {
        put("\\", 1);
    }
    root[n] = L'\0';
    return CreateFileW(root, WALK_ACCESS, SHARE_ALL, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Opens the root the walk of `path` starts from (`start` bytes of it) and checks it as a folder on
// the way, but one whose security cannot be read. Returns 0 and it in `root`, or an errno value.
int open_checked_root(const Ntdll &nt, const Identity &me, const char *path, size_t start,
                      Checked *checked, HANDLE *root, DirectoryFailure *failure, char *reason,
                      size_t reason_size) {
    *root = open_root(path, start);
    if (*root == INVALID_HANDLE_VALUE) {
        int error = errno_from_windows(GetLastError());
        return refuse(failure, DirectoryFailure::open, error, reason, reason_size,
                      file_error_text(error));
    }
    char shown[PATH_BUFFER_SIZE]; // start <= the length of path < PATH_BUFFER_SIZE
    memcpy(shown, path, start);
    shown[start] = '\0';
    int error = check_kind(nt, *root, shown, failure, reason, reason_size);
    if (error == 0) {
        error = check_security(*root, shown, me, reason, reason_size, checked);
        if (checked->unreadable) // as for any folder on the way
            error = 0;
        *failure = error != 0 ? DirectoryFailure::refuse : DirectoryFailure::none;
    }
    if (error != 0)
        CloseHandle(*root);
    return error;
}

// One folder of the walk, `name` in `parent` (at `shown`; the output directory itself when
// `last`): opened, or created with the user's private access list when missing, and checked on
// its handle. `checked` says what the check of the parent (at `parent_shown`) found, and is set to
// what this folder's found. Closes `parent`. Returns 0 and the folder in `next`, or an errno value.
int step_into(const Ntdll &nt, const Identity &me, PrivateSecurity *security, HANDLE parent,
              const wchar_t *name, size_t length, const char *shown, const char *parent_shown,
              bool last, Checked *checked, HANDLE *next, DirectoryFailure *failure, char *reason,
              size_t reason_size) {
    const char *named = last ? nullptr : shown;
    // What the parent lists under the name: under wine, which opens a Unix symbolic link as
    // what it leads to, a link shows here only. (A parent we may not list is passed over: on
    // Windows the check on the handle below is the one that counts.) Each handle of the walk
    // is listed once, as the first listing of a handle fixes the name it looks for.
    DirectoryInformation listed{};
    IO_STATUS_BLOCK done{};
    UNICODE_STRING pattern;
    pattern.Buffer = const_cast<PWSTR>(name);
    pattern.Length = pattern.MaximumLength = static_cast<USHORT>(length * sizeof(wchar_t));
    if (nt.query_directory(parent, nullptr, nullptr, nullptr, &done, &listed, sizeof(listed),
                           FILE_FULL_DIRECTORY_INFORMATION_CLASS, TRUE, &pattern, TRUE) >= 0 &&
        (listed.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        CloseHandle(parent);
        return refuse_reparse_point(listed.reparse_tag, named, failure, reason, reason_size);
    }
    // Held without delete sharing: nobody can rename or remove the output directory while the
    // run lasts. A console whose current folder it is does not hold delete access, so it may stay.
    ACCESS_MASK access = WALK_ACCESS;
    ULONG share = last ? FILE_SHARE_READ | FILE_SHARE_WRITE : SHARE_ALL;
    DirectoryFailure step = DirectoryFailure::open;
    bool readable = true;
    NtStatus status = open_in(nt, parent, name, length, access, share, FILE_OPEN,
                              FILE_DIRECTORY_FILE, 0, nullptr, next);
    if (status == NT_ACCESS_DENIED && !last) {
        // A folder on the way that we may neither list nor read the security of
        // (C:\Windows\Temp for a user who is no administrator) is walked through only where no
        // other account could have put it: its parent was checked and lets no one else add a
        // folder. One that another account planted, with traverse rights for us alone, would
        // hide whatever it holds.
        if (checked->unreadable || checked->adder[0] != '\0') {
            CloseHandle(parent);
            *failure = DirectoryFailure::refuse;
            if (checked->unreadable)
                snprintf(reason, reason_size, "cannot read the owner of %s, nor of %s", shown,
                         parent_shown);
            else
                snprintf(reason, reason_size,
                         "cannot read the owner of %s, and %s lets %s add folders to it", shown,
                         parent_shown, checked->adder);
            return EPERM;
        }
        readable = false;
        status = open_in(nt, parent, name, length, FILE_TRAVERSE | FILE_READ_ATTRIBUTES, share,
                         FILE_OPEN, FILE_DIRECTORY_FILE, 0, nullptr, next);
    }
    if (status == NT_NAME_NOT_FOUND) {
        step = DirectoryFailure::create;
        readable = true;
        status = open_in(nt, parent, name, length, access, share, FILE_CREATE, FILE_DIRECTORY_FILE,
                         0, &security->descriptor, next);
        if (status == NT_NAME_COLLISION) // made meanwhile by someone else: checked as found
            status = open_in(nt, parent, name, length, access, share, FILE_OPEN,
                             FILE_DIRECTORY_FILE, 0, nullptr, next);
    }
    CloseHandle(parent);
    if (status < 0) {
        int error = errno_from_status(nt, status);
        if (error == ENOTDIR)
            step = last ? DirectoryFailure::refuse : DirectoryFailure::create;
        return refuse(failure, step, error, reason, reason_size, file_error_text(error));
    }
    int error = check_kind(nt, *next, named, failure, reason, reason_size);
    checked->unreadable = !readable;
    checked->adder[0] = '\0';
    if (error == 0 && readable) {
        error = check_security(*next, named, me, reason, reason_size, checked);
        *failure = checked->unreadable ? DirectoryFailure::open : DirectoryFailure::refuse;
    }
    if (error != 0) {
        CloseHandle(*next);
        *next = nullptr;
        return error;
    }
    *failure = DirectoryFailure::none;
    return 0;
}

} // namespace

int open_output_directory(const char *path, OutputDirectory *dir, DirectoryFailure *failure,
                          char *reason, size_t reason_size) {
    *failure = DirectoryFailure::none;
    dir->handle = INVALID_HANDLE_VALUE;
    dir->lock = nullptr;
    const Ntdll *nt = ntdll();
    int error = nt == nullptr ? ENOSYS : start_private_work(dir);
    if (error != 0)
        return refuse(failure, DirectoryFailure::open, error, reason, reason_size,
                      file_error_text(error));
    const Identity &me = private_work(dir)->me;
    PrivateSecurity *security = &private_work(dir)->security;
    char shown[PATH_BUFFER_SIZE];
    size_t length = strlen(path);
    if (length >= sizeof(shown))
        return refuse(failure, DirectoryFailure::open, ENAMETOOLONG, reason, reason_size,
                      strerror(ENAMETOOLONG));
    memcpy(shown, path, length + 1);

    size_t start = walk_start(path);
    HANDLE current = nullptr;
    Checked checked{};
    error =
        open_checked_root(*nt, me, path, start, &checked, &current, failure, reason, reason_size);
    if (error != 0)
        return error;

    char parent_shown[PATH_BUFFER_SIZE];
    size_t parent_end = start;
    for (size_t begin = start; begin < length;) {
        size_t end = begin;
        while (end < length && path[end] != '/' && path[end] != '\\')
            end++;
        if (end == begin) { // an empty component: doubled or trailing separators
            begin++;
            continue;
        }
        size_t rest = end;
        while (rest < length && (path[rest] == '/' || path[rest] == '\\'))
            rest++;
        bool last = rest == length;
        wchar_t name[PATH_BUFFER_SIZE];
        int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path + begin,
                                    static_cast<int>(end - begin), name, PATH_BUFFER_SIZE);
        if (n <= 0) {
            CloseHandle(current);
            return refuse(failure, DirectoryFailure::open, EINVAL, reason, reason_size,
                          strerror(EINVAL));
        }
        shown[end] = '\0';
        memcpy(parent_shown, path, parent_end);
        parent_shown[parent_end] = '\0';
        HANDLE next = nullptr;
        error = step_into(*nt, me, security, current, name, static_cast<size_t>(n), shown,
                          parent_shown, last, &checked, &next, failure, reason, reason_size);
        if (error != 0)
            return error;
        shown[end] = path[end];
        parent_end = end;
        current = next;
        if (last) {
            dir->handle = current;
            return 0;
        }
        begin = rest;
    }
    CloseHandle(current); // a path of the root alone: nothing to hold frames in
    return refuse(failure, DirectoryFailure::refuse, EINVAL, reason, reason_size,
                  "is the root directory");
}

// The lock is a byte-range lock on a file in the held directory, made with the user's private
// access list: another account can neither create nor open it, so cannot take the lock first,
// from whatever logon session; and it holds across sessions, as a named object in Local\ does
// not. The system drops it with the handle, however the process ends.
int lock_output_directory(OutputDirectory *dir) {
    const Ntdll *nt = &opened_ntdll(); // found by open_output_directory(), as `dir` was
    wchar_t name[FRAME_NAME_SIZE];
    size_t length = widen(LOCK_FILE_NAME, name, FRAME_NAME_SIZE);
    HANDLE lock = nullptr;
    NtStatus status =
        open_in(*nt, dir->handle, name, length, FILE_READ_DATA | FILE_READ_ATTRIBUTES,
                FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN_IF, FILE_NON_DIRECTORY_FILE,
                FILE_ATTRIBUTE_HIDDEN, &private_work(dir)->security.descriptor, &lock);
    if (status < 0)
        return errno_from_status(*nt, status);
    OVERLAPPED at{};
    if (!LockFileEx(lock, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        DWORD failed = GetLastError();
        CloseHandle(lock);
        return failed == ERROR_LOCK_VIOLATION ? EWOULDBLOCK : errno_from_windows(failed);
    }
    dir->lock = lock;
    return 0;
}

void close_output_directory(OutputDirectory *dir) {
    if (dir->lock != nullptr) {
        // Released now: the lock a closed handle leaves goes when the system gets to it, which
        // may refuse a run started right after this one.
        OVERLAPPED at{};
        UnlockFileEx(static_cast<HANDLE>(dir->lock), 0, 1, 0, &at);
        CloseHandle(static_cast<HANDLE>(dir->lock));
    }
    if (dir->handle != INVALID_HANDLE_VALUE)
        CloseHandle(static_cast<HANDLE>(dir->handle));
    dir->lock = nullptr;
    dir->handle = INVALID_HANDLE_VALUE;
}

// Opens `name` in the held directory for `access`: a file, never a link's target nor a folder.
static NtStatus open_file_in(const OutputDirectory *dir, const char *name, ACCESS_MASK access,
                             ULONG share, ULONG disposition, HANDLE *handle) {
    wchar_t wide[FRAME_NAME_SIZE];
    size_t length = widen(name, wide, FRAME_NAME_SIZE);
    return open_in(opened_ntdll(), static_cast<HANDLE>(dir->handle), wide, length, access, share,
                   disposition, FILE_NON_DIRECTORY_FILE, FILE_ATTRIBUTE_NORMAL, nullptr, handle);
}

// Opens `name` in the held directory for its attributes (never through a reparse point, with the
// open `options`; `alone`: for deletion and sharing nothing, which fails while anyone else has it
// open, as an open for attributes alone is never checked for sharing) and closes it again: what
// the system says of it.
static NtStatus look_at(const Ntdll &nt, const OutputDirectory *dir, const char *name,
                        ULONG options, bool alone = false) {
    wchar_t wide[FRAME_NAME_SIZE];
    size_t length = widen(name, wide, FRAME_NAME_SIZE);
    HANDLE handle = nullptr;
    NtStatus status = open_in(nt, static_cast<HANDLE>(dir->handle), wide, length,
                              alone ? DELETE | FILE_READ_ATTRIBUTES : FILE_READ_ATTRIBUTES,
                              alone ? 0 : SHARE_ALL, FILE_OPEN, options, 0, nullptr, &handle);
    if (status >= 0)
        CloseHandle(handle);
    return status;
}

// A name whose removal is still pending cannot be made again until the last holder lets the file
// go (Windows says so; wine says the name is taken, and that opening it finds it pending): tried
// again as a rename is; a holder that does not let go is a program using the file.
int create_file(const OutputDirectory *dir, const char *name, int *fd) {
    *fd = -1;
    const Ntdll *nt = &opened_ntdll(); // found by open_output_directory(), as `dir` was
    HANDLE handle = nullptr;
    NtStatus status = 0;
    for (int tries = 1;; tries++) {
        status = open_file_in(dir, name, FILE_GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              FILE_CREATE, &handle);
        if (status == NT_NAME_COLLISION && look_at(*nt, dir, name, 0) == NT_DELETE_PENDING)
            status = NT_DELETE_PENDING;
        if (status != NT_DELETE_PENDING || tries == REPLACE_TRIES)
            break;
        pause_ms(REPLACE_RETRY_PAUSE_MS);
    }
    if (status == NT_DELETE_PENDING)
        return EBUSY;
    if (status < 0)
        return errno_from_status(*nt, status);
    // A C runtime descriptor for the writes, binary as _open_osfhandle makes it without _O_TEXT.
    *fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), 0);
    if (*fd < 0) {
        int error = errno;
        CloseHandle(handle);
        return error;
    }
    return 0;
}

// One write call: the count written, or -1 with errno set.
long write_some(int fd, const char *data, size_t size) {
    // _write() takes an unsigned int and returns an int: hand it pieces that fit both.
    unsigned int chunk = size > 0x40000000 ? 0x40000000u : static_cast<unsigned int>(size);
    return _write(fd, data, chunk);
}

int close_file(int fd) {
    return _close(fd) == 0 ? 0 : errno;
}

enum class ReadOnly { cleared, absent, unknown };

// Takes the read-only attribute off `name` in the held directory: whether it had it (and lost it),
// had none, or could not be told. The older calls below refuse a read-only file that the newer
// ones are told to ignore it on.
static ReadOnly clear_read_only(const Ntdll &nt, const OutputDirectory *dir, const char *name) {
    HANDLE file = nullptr;
    if (open_file_in(dir, name, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, SHARE_ALL, FILE_OPEN,
                     &file) < 0)
        return ReadOnly::unknown;
    BasicInformation basic{};
    IO_STATUS_BLOCK done{};
    ReadOnly result = ReadOnly::unknown;
    if (nt.query_information(file, &done, &basic, sizeof(basic), FILE_BASIC_INFORMATION_CLASS) >=
        0) {
        result = ReadOnly::absent;
        if (basic.attributes & FILE_ATTRIBUTE_READONLY) {
            BasicInformation changed{}; // times of 0: left as they are
            changed.attributes = basic.attributes & ~static_cast<ULONG>(FILE_ATTRIBUTE_READONLY);
            if (changed.attributes == 0)
                changed.attributes = FILE_ATTRIBUTE_NORMAL;
            result = nt.set_information(file, &done, &changed, sizeof(changed),
                                        FILE_BASIC_INFORMATION_CLASS) >= 0
                         ? ReadOnly::cleared
                         : ReadOnly::unknown;
        }
    }
    CloseHandle(file);
    return result;
}

// Sets `information` (`size` bytes, flags first) on `file` in the POSIX-semantics class `posix`.
// Windows 10 had POSIX semantics before it had the flag `ignore_read_only`, and refuses that flag
// as an invalid parameter: tried again without it. A system without the class at all gets the
// same in the older class `older`, which reads the first byte as its yes or no. Without the flag a
// read-only `target` (the file replaced or removed) is refused, so it is made writable and the
// call tried once more. STATUS_CANNOT_DELETE means that the file is read-only or that a view of
// it is mapped (a viewer that maps a file keeps the view after it closes the file): `*mapped` says
// when the read-only attribute cannot be the cause (ignored by the call, absent, or cleared first).
static NtStatus set_with_fallback(const Ntdll &nt, const OutputDirectory *dir, HANDLE file,
                                  void *information, ULONG size, ULONG posix, ULONG older,
                                  ULONG ignore_read_only, const char *target, bool *mapped) {
    ULONG *flags = static_cast<ULONG *>(information);
    ULONG used = posix;
    IO_STATUS_BLOCK done{};
    NtStatus status = nt.set_information(file, &done, information, size, posix);
    if (status == NT_INVALID_PARAMETER && (*flags & ignore_read_only) != 0) {
        *flags &= ~ignore_read_only;
        status = nt.set_information(file, &done, information, size, posix);
    }
    if (lacks_posix_semantics(status)) {
        *flags = TRUE;
        used = older;
        status = nt.set_information(file, &done, information, size, older);
    }
    bool not_read_only = (*flags & ignore_read_only) != 0;
    if (!not_read_only && (status == NT_ACCESS_DENIED || status == NT_CANNOT_DELETE)) {
        ReadOnly read_only = clear_read_only(nt, dir, target);
        if (read_only == ReadOnly::cleared)
            status = nt.set_information(file, &done, information, size, used);
        not_read_only = read_only != ReadOnly::unknown;
    }
    *mapped = status == NT_CANNOT_DELETE && not_read_only;
    return status;
}

// One try at renaming `from` over `to`, both in the held directory: the NT status.
static NtStatus rename_once(const Ntdll &nt, const OutputDirectory *dir, const char *from,
                            const char *to) {
    HANDLE file = nullptr;
    NtStatus status = open_file_in(dir, from, DELETE, SHARE_ALL, FILE_OPEN, &file);
    if (status >= 0) {
        RenameInformation rename{};
        rename.flags =
            RENAME_REPLACE_IF_EXISTS | RENAME_POSIX_SEMANTICS | RENAME_IGNORE_READONLY_ATTRIBUTE;
        rename.root_directory = static_cast<HANDLE>(dir->handle);
        rename.name_bytes =
            static_cast<ULONG>(widen(to, rename.name, FRAME_NAME_SIZE) * sizeof(wchar_t));
        bool mapped = false; // a meaning Microsoft gives for removals alone
        status = set_with_fallback(nt, dir, file, &rename, sizeof(rename),
                                   FILE_RENAME_INFORMATION_EX_CLASS, FILE_RENAME_INFORMATION_CLASS,
                                   RENAME_IGNORE_READONLY_ATTRIBUTE, to, &mapped);
        CloseHandle(file);
    }
    return status;
}

// A program that opens a new file for a moment (an indexer, an antivirus) makes the rename fail
// with a sharing violation or access denied: tried again a few times before it counts. A directory
// under the frame's name denies it too, for good: said as POSIX says it, and not tried again. A
// refusal that stays is EBUSY where another program has either file open (the system says "access
// denied" for that too), so that the user is told to close it rather than to look at permissions.
int replace_file(const OutputDirectory *dir, const char *from, const char *to) {
    const Ntdll *nt = &opened_ntdll(); // found by open_output_directory(), as `dir` was
    for (int tries = 1;; tries++) {
        NtStatus status = rename_once(*nt, dir, from, to);
        if (status >= 0)
            return 0;
        DWORD error = nt->to_win32(status);
        if (error == ERROR_ACCESS_DENIED && look_at(*nt, dir, to, FILE_DIRECTORY_FILE) >= 0)
            return EISDIR;
        bool transient = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
        if (transient && tries < REPLACE_TRIES) {
            pause_ms(REPLACE_RETRY_PAUSE_MS);
            continue;
        }
        if (error == ERROR_ACCESS_DENIED &&
            (look_at(*nt, dir, to, FILE_NON_DIRECTORY_FILE, true) == NT_SHARING_VIOLATION ||
             look_at(*nt, dir, from, FILE_NON_DIRECTORY_FILE, true) == NT_SHARING_VIOLATION))
            return EBUSY;
        return errno_from_status(*nt, status);
    }
}

// A name whose removal is pending (an antivirus, or the fallback without POSIX semantics, holds
// the file) is as good as gone: the creation that needs it waits for it. A file that a program
// maps is in use by it, as one it holds open is, not a matter of permissions.
int remove_file(const OutputDirectory *dir, const char *name) {
    const Ntdll *nt = &opened_ntdll(); // found by open_output_directory(), as `dir` was
    HANDLE file = nullptr;
    bool mapped = false;
    NtStatus status = open_file_in(dir, name, DELETE, SHARE_ALL, FILE_OPEN, &file);
    if (status >= 0) {
        DispositionInformation disposition{DISPOSITION_DELETE | DISPOSITION_POSIX_SEMANTICS |
                                           DISPOSITION_IGNORE_READONLY_ATTRIBUTE};
        status = set_with_fallback(*nt, dir, file, &disposition, sizeof(disposition),
                                   FILE_DISPOSITION_INFORMATION_EX_CLASS,
                                   FILE_DISPOSITION_INFORMATION_CLASS,
                                   DISPOSITION_IGNORE_READONLY_ATTRIBUTE, name, &mapped);
        CloseHandle(file);
    }
    if (status == NT_DELETE_PENDING)
        return 0;
    if (mapped)
        return EBUSY;
    int error = status >= 0 ? 0 : errno_from_status(*nt, status);
    return error == ENOENT ? 0 : error;
}

// Whatever stands there and can be opened, or is held or guarded so that it cannot, exists.
bool file_exists(const OutputDirectory *dir, const char *name) {
    const Ntdll *nt = &opened_ntdll(); // found by open_output_directory(), as `dir` was
    NtStatus status = look_at(*nt, dir, name, 0);
    return status >= 0 || errno_from_status(*nt, status) != ENOENT;
}

// Stop requests: the one piece of state the tool keeps outside a run's own variables, since a
// signal handler (or, on Windows, the console's control thread) can reach nothing else.

static std::atomic<int> stop_signal{0};
// Set once the run has let the device go: a console close or the system's shutdown waits for it.
static HANDLE device_free = nullptr;
// The console went away: SIGHUP's number elsewhere, so the exit status is the same (129).
constexpr int STOP_BY_CLOSE = 1;

static BOOL WINAPI on_console_control(DWORD event) {
    int none = 0;
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        // FALSE hands the event to the default handler, which ends the process: a second request.
        return stop_signal.compare_exchange_strong(none, event == CTRL_C_EVENT ? SIGINT : SIGBREAK)
                   ? TRUE
                   : FALSE;
    case CTRL_LOGOFF_EVENT:
        // Sent to a service, or a program run as SYSTEM, whenever any user logs off, without
        // saying which: not a stop. Taken, so that the default handler does not end the process.
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The system ends the process as soon as this returns, or when the seconds it grants
        // run out (about 5 s after a close): not before the camera has been taken through its
        // shutdown, if it can help it. So the wait has no end of its own. (A shutdown reaches
        // services only; an interactive run is ended without it.)
        stop_signal.compare_exchange_strong(none,
                                            event == CTRL_CLOSE_EVENT ? STOP_BY_CLOSE : SIGTERM);
        WaitForSingleObject(device_free, INFINITE);
        return TRUE;
    default:
        return FALSE;
    }
}

void catch_stop_requests() {
    stop_signal = 0;
    if (device_free == nullptr)
        device_free = CreateEventW(nullptr, TRUE, FALSE, nullptr); // manual reset
    else
        ResetEvent(device_free);
    // Started in a new process group (start /b, a launcher, an IDE), the process inherits Ctrl-C
    // ignored, and no handler would see it.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(on_console_control, FALSE); // registered once, however often called
    SetConsoleCtrlHandler(on_console_control, TRUE);
}

void device_released() {
    if (device_free != nullptr)
        SetEvent(device_free);
}

int stop_request() {
    return stop_signal;
}

bool output_blocked(FILE *stream) {
    (void)stream;
    return false; // not known here: a console write is not cut short by Ctrl-C either
}

// The first character only: one byte, or two for a double-byte code page's lead and trail.
bool starts_with_local_dash(const char *argument) {
    wchar_t first[2] = {};
    int n =
        MultiByteToWideChar(CP_ACP, 0, argument, static_cast<int>(strnlen(argument, 2)), first, 2);
    return n > 0 && ((first[0] >= 0x2010 && first[0] <= 0x2015) || first[0] == 0x2212);
}

// `wide` (`length` characters) in UTF-8 in `buffer`, as much of it as fits, cut between
// characters. False when nothing could be written.
static bool utf8_of(const wchar_t *wide, int length, char *buffer, size_t size) {
    if (size < 2) { // room for no character (a limit of 0 would ask for the size instead)
        if (size == 1)
            buffer[0] = '\0';
        return length == 0 && size == 1;
    }
    int limit = size > INT_MAX ? INT_MAX : static_cast<int>(size) - 1;
    for (int n = length; n > 0; n = n * 3 / 4) { // too long: a shorter start, found in a few tries
        if (n < length && IS_HIGH_SURROGATE(wide[n - 1]))
            n--; // a character's two halves stay together
        int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, n, buffer, limit, nullptr, nullptr);
        if (bytes > 0) {
            buffer[bytes] = '\0';
            return true;
        }
    }
    buffer[0] = '\0';
    return length == 0;
}

const char *typed_argument(int index, const char *argument, char *buffer, size_t size) {
    // CommandLineToArgvW is shell32's, which brings user32 along: loaded only here, on the way to
    // the exit, since a console program with user32 loaded no longer hears the system's shutdown.
    bool done = false;
    if (HMODULE shell = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        using Split = LPWSTR *(WINAPI *)(LPCWSTR, int *);
        Split split = nullptr;
        load(shell, "CommandLineToArgvW", &split);
        int count = 0;
        LPWSTR *arguments = split != nullptr ? split(GetCommandLineW(), &count) : nullptr;
        if (arguments != nullptr && index >= 0 && index < count) {
            // Only where `argument` came from this command line (a caller's own vector does not).
            const wchar_t *wide = arguments[index];
            int ansi_size = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
            std::string ansi(static_cast<size_t>(ansi_size > 0 ? ansi_size : 1), '\0');
            if (ansi_size > 0 &&
                WideCharToMultiByte(CP_ACP, 0, wide, -1, &ansi[0], ansi_size, nullptr, nullptr) ==
                    ansi_size &&
                strcmp(ansi.c_str(), argument) == 0)
                done = utf8_of(wide, static_cast<int>(wcslen(wide)), buffer, size);
        }
        LocalFree(arguments);
        FreeLibrary(shell);
    }
    // Otherwise `argument` itself: UTF-8 where it reads as such (a UTF-8 code page), else read in
    // the ANSI code page.
    if (!done && MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, argument, -1, nullptr, 0) > 0)
        return argument;
    if (!done) {
        int length = MultiByteToWideChar(CP_ACP, 0, argument, -1, nullptr, 0);
        std::wstring wide(static_cast<size_t>(length > 0 ? length : 1), L'\0');
        done = length > 0 && MultiByteToWideChar(CP_ACP, 0, argument, -1, &wide[0], length) > 0 &&
               utf8_of(wide.c_str(), length - 1, buffer, size);
    }
    return done ? buffer : argument;
}

const char *stop_request_name(int signal) {
    switch (signal) {
    case SIGINT:
        return "Ctrl-C";
    case SIGBREAK:
        return "Ctrl-Break";
    case STOP_BY_CLOSE:
        return "the console's close";
    case SIGTERM:
        return "the system's shutdown";
    default:
        return "a stop request";
    }
}

unsigned long long clock_ms() {
    return GetTickCount64();
}

int user_temp_directory(char *path, size_t size) {
    // GetTempPath2W gives SYSTEM a folder of its own (C:\Windows\SystemTemp, whatever TMP says);
    // where the system lacks it, GetTempPathW. For anyone else both read TMP, TEMP and USERPROFILE,
    // in that order.
    using GetTempPath2 = DWORD(WINAPI *)(DWORD, LPWSTR);
    GetTempPath2 get_temp_path = nullptr;
    if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll"))
        load(kernel, "GetTempPath2W", &get_temp_path);
    wchar_t wide[MAX_PATH + 1];
    DWORD n = get_temp_path != nullptr ? get_temp_path(MAX_PATH + 1, wide)
                                       : GetTempPathW(MAX_PATH + 1, wide);
    if (n == 0)
        return errno_from_windows(GetLastError());
    if (n > MAX_PATH)
        return ENAMETOOLONG;
    for (DWORD i = 0; i < n; i++)
        wide[i] = wide[i] == L'\\' ? L'/' : wide[i];
    while (n > 0 && wide[n - 1] == L'/')
        n--; // the separator it ends with: the caller puts one between it and what follows
    int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), path,
                                    static_cast<int>(size) - 1, nullptr, nullptr);
    if (bytes <= 0)
        return ENAMETOOLONG;
    path[bytes] = '\0';
    return 0;
}

int usb_driver_name(unsigned bus, unsigned address, int interface_number, char *name, size_t size) {
    (void)bus, (void)address, (void)interface_number, (void)name, (void)size;
    return ENOSYS;
}
