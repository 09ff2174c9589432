/* ostrikfs decision core: classification of requests, rule evaluation and the scope and failure
 * verdicts. Runs at PASSIVE_LEVEL or APC_LEVEL on the requesting thread. */
#include "driver/fs/fs_decision.h"

#include "driver/common/ks_image.h"
#include "driver/common/ks_log.h"
#include "driver/fs/fs_driver.h"

/* Maps a create's requested access and options to a mask of operation classes. MAXIMUM_ALLOWED
   asks for whatever can be granted, so it counts as every class. The disposition sits in the top
   byte of options, and a superseding or overwriting create writes whatever access it asks for.
   READ is returned only when no other bit is set, so the result is never 0. Example:
   FILE_READ_DATA with FILE_OPEN gives READ, while DELETE with FILE_OPEN gives DELETE without READ. */
UCHAR KsFsClassifyCreate(ACCESS_MASK desiredAccess, ULONG options)
{
    if (desiredAccess & MAXIMUM_ALLOWED) return KS_FS_OP_ALL;
    ULONG disposition = options >> 24;
    UCHAR opClass = 0;
    if (disposition == FILE_SUPERSEDE || disposition == FILE_OVERWRITE || disposition == FILE_OVERWRITE_IF) {
        opClass |= KS_FS_OP_WRITE;
    } else if (desiredAccess & KS_FS_WRITE_ACCESS_MASK) {
        opClass |= KS_FS_OP_WRITE;
    }
    if (desiredAccess & DELETE) opClass |= KS_FS_OP_DELETE;
    if (options & FILE_DELETE_ON_CLOSE) opClass |= KS_FS_OP_DELETE;
    return opClass ? opClass : KS_FS_OP_READ;
}

/* A rename or link buffer holds its fixed part and a file name that fits in the rest. */
static BOOLEAN KsFsNameBufferSound(const VOID* buffer, ULONG length)
{
    /* The whole 20-byte fixed part must be present before the name length at offset 16 is read,
       which also keeps the subtraction below from wrapping. The length is copied out rather than
       dereferenced, so the buffer needs no alignment. Example: a 30-byte buffer admits a name of
       up to 10 bytes. */
    if (!buffer || length < KS_FS_RENAME_NAME_OFFSET) return FALSE;
    ULONG nameLength = 0;
    RtlCopyMemory(&nameLength, (const UCHAR*)buffer + KS_FS_RENAME_NAME_LENGTH_OFFSET, sizeof nameLength);
    return nameLength <= length - KS_FS_RENAME_NAME_OFFSET;
}

/* Maps a set-information class to an operation class; unlisted classes give 0, and so does a
   rename or link whose buffer fails the size check. A link counts as a write, as do allocation,
   end-of-file and short-name changes. Classes are compared as plain numbers. */
UCHAR KsFsClassifySetInfo(FILE_INFORMATION_CLASS informationClass, const VOID* buffer, ULONG length)
{
    switch ((ULONG)informationClass) {
    case 10: /* FileRenameInformation */
    case 65: /* FileRenameInformationEx */
        return KsFsNameBufferSound(buffer, length) ? KS_FS_OP_RENAME : 0;
    case 11: /* FileLinkInformation */
    case 72: /* FileLinkInformationEx */
        return KsFsNameBufferSound(buffer, length) ? KS_FS_OP_WRITE : 0;
    case 13: /* FileDispositionInformation */
    case 64: /* FileDispositionInformationEx */
        return KS_FS_OP_DELETE;
    case 19: /* FileAllocationInformation */
    case 20: /* FileEndOfFileInformation */
    case 40: /* FileShortNameInformation */
        return KS_FS_OP_WRITE;
    default:
        return 0;
    }
}

/* An op_mask of 0 covers every class; otherwise one shared bit is enough, so a WRITE rule covers a
   WRITE|DELETE create. */
static BOOLEAN KsFsRuleCovers(const FsSnapshotRule* rule, UCHAR opClass)
{
    return rule->op_mask == 0 || (rule->op_mask & opClass) != 0;
}

/* True when one of `count` patterns from `first` matches the subject. */
static BOOLEAN KsFsAnyPatternMatches(const FsPolicySnapshot* s, ULONG first, ULONG count, PCWSTR subject,
                                     ULONG subjectLength)
{
    /* An index at or past pattern_count ends the search with no match instead of reading past the
       table, so only the part of a range inside the table is tried. A count of 0 never matches. */
    for (ULONG j = 0; j < count; ++j) {
        ULONG index = first + j;
        if (index >= s->pattern_count) return FALSE;
        const FsSnapshotPattern* p = &s->patterns[index];
        if (KsGlobMatch(p->text, p->length, subject, subjectLength, TRUE)) return TRUE;
    }
    return FALSE;
}

/* A recorded match: the rule index and which snapshot's rule table it indexes, since cached
   indexes and path-rule indexes can refer to different tables. */
typedef struct FsRecorded {
    ULONG index;
    UCHAR from_s; /* 1: index into S, 0: into O */
} FsRecorded;

static const FsSnapshotRule* KsFsRecordedRule(const FsRecorded* r, const FsPolicySnapshot* s,
                                              const FsPolicySnapshot* o)
{
    return r->from_s ? &s->rules[r->index] : &o->rules[r->index];
}

/* Evaluates every rule against one target path and fills result with the verdict, the winning rule
   id, the in-scope flag and the match list. Indexes in `cached` name rules of o, path rules come
   from s, and a null o means both are s. A null s leaves the all-zero result. The winner is the
   covering match with the lowest rule_id; on equal ids the first one found stays, and cached rules
   are found before path rules. */
VOID KsFsEvaluateRules(const FsPolicySnapshot* s, const FsPolicySnapshot* o, PCWSTR image, ULONG imageLength,
                       const ULONG* cached, ULONG cachedCount, PCWSTR target, ULONG targetLength, UCHAR opClass,
                       BOOLEAN tracked, FsEvalResult* result)
{
    RtlZeroMemory(result, sizeof *result);
    if (!s) return;
    if (!o) o = s;
    FsRecorded recorded[KS_FS_EVENT_MAX_MATCHES];
    ULONG count = 0;
    const FsSnapshotRule* winner = NULL;

    /* Cached creator rules match whatever the path. */
    for (ULONG c = 0; cached && c < cachedCount; ++c) {
        ULONG index = cached[c];
        /* Indexes outside o's table are skipped, and only enabled rules still flagged as
           creator-cached count. */
        if (index >= o->rule_count) continue;
        const FsSnapshotRule* rule = &o->rules[index];
        if (!rule->enabled || !(rule->flags & KS_FS_RULE_CREATOR_CACHED)) continue;
        /* Such a rule puts the request in scope even when it does not cover this operation class. */
        result->in_scope = 1;
        if (!KsFsRuleCovers(rule, opClass)) continue;
        if (!winner || rule->rule_id < winner->rule_id) winner = rule;
        /* Past KS_FS_EVENT_MAX_MATCHES a match still competes for the winner but is only flagged
           as overflow, not recorded. */
        if (count < KS_FS_EVENT_MAX_MATCHES) {
            recorded[count].index = index;
            recorded[count].from_s = 0;
            ++count;
        } else {
            result->overflow = 1;
        }
    }

    /* A tree-scoped rule applies only to tracked processes; any other rule applies only when the
       image matches one of its creator patterns, and a missing or empty image never matches. */
    for (ULONG i = 0; i < s->rule_count; ++i) {
        const FsSnapshotRule* rule = &s->rules[i];
        if (!rule->enabled) continue;
        if (rule->flags & KS_FS_RULE_TREE_SCOPED) {
            if (!tracked) continue;
        } else if (!image || imageLength == 0 ||
                   !KsFsAnyPatternMatches(s, rule->creator_first, rule->creator_count, image, imageLength)) {
            continue;
        }
        /* The creator or tree condition alone sets in_scope, before the operation class and path
           are checked. */
        result->in_scope = 1;
        if (!KsFsRuleCovers(rule, opClass)) continue;
        if (!KsFsAnyPatternMatches(s, rule->path_first, rule->path_count, target, targetLength)) continue;
        BOOLEAN already = FALSE;
        /* A rule already recorded as a cached match is skipped so that it is not counted twice. An
           entry from o counts as the same rule only when o is s, because with two snapshots the
           same index names different rules. */
        for (ULONG r = 0; r < count; ++r) {
            if (recorded[r].index == i && (recorded[r].from_s || o == s)) already = TRUE;
        }
        if (already) continue;
        if (!winner || rule->rule_id < winner->rule_id) winner = rule;
        if (count < KS_FS_EVENT_MAX_MATCHES) {
            recorded[count].index = i;
            recorded[count].from_s = 1;
            ++count;
        } else {
            result->overflow = 1;
        }
    }

    /* Ascending rule id (insertion sort: at most 16). */
    for (ULONG a = 1; a < count; ++a) {
        /* Equal ids keep their insertion order, since only a strictly greater id is moved back. */
        FsRecorded key = recorded[a];
        ULONG id = KsFsRecordedRule(&key, s, o)->rule_id;
        ULONG b = a;
        while (b > 0 && KsFsRecordedRule(&recorded[b - 1], s, o)->rule_id > id) {
            recorded[b] = recorded[b - 1];
            --b;
        }
        recorded[b] = key;
    }

    if (winner) {
        result->verdict = winner->verdict;
        result->rule_id = winner->rule_id;
    } else {
        /* With no winner, an in-scope request gets the snapshot's default verdict and an
           out-of-scope request is allowed. */
        result->verdict = result->in_scope ? s->default_verdict : KS_VERDICT_ALLOW;
        result->rule_id = 0;
    }
    /* When o differs from s, matches recorded from o are left out so that every returned index
       names a rule of s, although the winner may still come from o. Example: cached rule 7 from o
       and path rule 3 from s both match; the winner is 3, the sorted list is [3, 7], and only rule
       3's index is returned. */
    for (ULONG r = 0; r < count; ++r) {
        if (o == s || recorded[r].from_s) result->match_indexes[result->match_count++] = recorded[r].index;
    }
}

/* Evaluates source and destination separately with the same creator context, then merges them:
   DENY if either side denies, else LOG if either logs, else ALLOW. The winning id is a denying
   side's id, source first; otherwise it is the source's id if non-zero, else the destination's.
   Example: source LOG by rule 5 and destination DENY by rule 2 give DENY with id 2. */
UCHAR KsFsEvaluateRulesDual(const FsPolicySnapshot* s, const FsPolicySnapshot* o, PCWSTR image, ULONG imageLength,
                            const ULONG* cached, ULONG cachedCount, PCWSTR source, ULONG sourceLength,
                            PCWSTR destination, ULONG destinationLength, UCHAR opClass, BOOLEAN tracked,
                            ULONG64 sequence, const FsRecordContext* record, PULONG winningId, PUCHAR inScope)
{
    FsEvalResult a;
    FsEvalResult b;
    KsFsEvaluateRules(s, o, image, imageLength, cached, cachedCount, source, sourceLength, opClass, tracked, &a);
    KsFsEvaluateRules(s, o, image, imageLength, cached, cachedCount, destination, destinationLength, opClass, tracked,
                      &b);
    UCHAR verdict = KS_VERDICT_ALLOW;
    if (a.verdict == KS_VERDICT_DENY || b.verdict == KS_VERDICT_DENY) {
        verdict = KS_VERDICT_DENY;
    } else if (a.verdict == KS_VERDICT_LOG || b.verdict == KS_VERDICT_LOG) {
        verdict = KS_VERDICT_LOG;
    }
    ULONG winner;
    if (a.verdict == KS_VERDICT_DENY) {
        winner = a.rule_id;
    } else if (b.verdict == KS_VERDICT_DENY) {
        winner = b.rule_id;
    } else {
        winner = a.rule_id ? a.rule_id : b.rule_id;
    }
    if (winningId) *winningId = winner;
    if (inScope) *inScope = (a.in_scope || b.in_scope) ? 1 : 0;
    /* When the merged verdict is DENY, only the denying sides are recorded; otherwise each side
       whose verdict is not ALLOW is recorded. So source ALLOW with destination LOG emits one
       event, for the destination, which the last argument marks. */
    if (record) {
        BOOLEAN recordA = verdict == KS_VERDICT_DENY ? a.verdict == KS_VERDICT_DENY : a.verdict != KS_VERDICT_ALLOW;
        BOOLEAN recordB = verdict == KS_VERDICT_DENY ? b.verdict == KS_VERDICT_DENY : b.verdict != KS_VERDICT_ALLOW;
        if (recordA) {
            KsFsEmitFileEvent(record->pid, record->image, record->image_length, source, sourceLength, opClass, &a,
                              sequence, record->backfilled, FALSE);
        }
        if (recordB) {
            KsFsEmitFileEvent(record->pid, record->image, record->image_length, destination, destinationLength,
                              opClass, &b, sequence, record->backfilled, TRUE);
        }
    }
    return verdict;
}

/* Tells whether s has an enabled rule of the given kind, tree-scoped or not; KsFsIsInScope uses it
   to exit early before any image work. */
static BOOLEAN KsFsHasEnabledRule(const FsPolicySnapshot* s, BOOLEAN treeScoped)
{
    for (ULONG i = 0; i < s->rule_count; ++i) {
        const FsSnapshotRule* rule = &s->rules[i];
        if (rule->enabled && (((rule->flags & KS_FS_RULE_TREE_SCOPED) != 0) == treeScoped)) return TRUE;
    }
    return FALSE;
}

/* Length of a NUL-terminated text bounded by capacity; with no NUL it returns capacity. */
static ULONG KsFsUnits(PCWSTR text, ULONG capacity)
{
    ULONG n = 0;
    while (n < capacity && text[n] != 0) ++n;
    return n;
}

/* Cheaper tests run first. A tracked process is in scope as soon as any enabled tree-scoped rule
   exists; after that come the pid cache's creator-cached rules, then creator patterns against the
   image. Only rule conditions are tested here, not the operation class or target path. */
BOOLEAN KsFsIsInScope(const FsPolicySnapshot* s, BOOLEAN tracked, ULONG64 pid, PEPROCESS process)
{
    if (!s) return FALSE;
    if (tracked && KsFsHasEnabledRule(s, TRUE)) return TRUE;
    WCHAR image[KS_FS_IMAGE_UNITS];
    image[0] = 0;
    FsProcessEntry* entry = KsFsPidCacheLookup(pid);
    if (entry) {
        /* The view is taken and the entry released at once. The view's snapshot reference is
           released only after the cached indexes have been checked against it, or against s when
           the view has none. */
        FsProcessView view;
        KsFsPidCacheView(entry, &view);
        KsFsPidCacheRelease(entry);
        const FsPolicySnapshot* o = view.snapshot ? view.snapshot : s;
        BOOLEAN cachedHit = FALSE;
        for (ULONG i = 0; i < view.rule_count && i < KS_FS_CACHED_RULES; ++i) {
            ULONG index = view.rule_indexes[i];
            if (index < o->rule_count && o->rules[index].enabled && (o->rules[index].flags & KS_FS_RULE_CREATOR_CACHED)) {
                cachedHit = TRUE;
            }
        }
        /* The cached image is kept, terminated at its last unit, so the pattern test below can use
           it without querying the process. */
        RtlCopyMemory(image, view.image, sizeof image);
        image[KS_FS_IMAGE_UNITS - 1] = 0;
        KsFsPolicySnapshotRelease(view.snapshot);
        if (cachedHit) return TRUE;
    }
    /* With no enabled non-tree rule no creator pattern can match, so the image is never queried. */
    if (!KsFsHasEnabledRule(s, FALSE)) return FALSE;
    /* The image is queried only when the cache gave none and only at PASSIVE_LEVEL; at APC_LEVEL
       an uncached process cannot match a creator pattern. */
    if (image[0] == 0 && KeGetCurrentIrql() == PASSIVE_LEVEL && process) {
        if (!NT_SUCCESS(KsFsQueryRequestorImage(process, image, KS_FS_IMAGE_UNITS))) image[0] = 0;
    }
    ULONG length = KsFsUnits(image, KS_FS_IMAGE_UNITS);
    if (length == 0) return FALSE;
    for (ULONG i = 0; i < s->rule_count; ++i) {
        const FsSnapshotRule* rule = &s->rules[i];
        if (!rule->enabled || (rule->flags & KS_FS_RULE_TREE_SCOPED)) continue;
        if (KsFsAnyPatternMatches(s, rule->creator_first, rule->creator_count, image, length)) return TRUE;
    }
    return FALSE;
}

/* Verdict when a name or volume lookup fails: a read is allowed, while any other class mask is
   denied in scope and only logged out of scope. Example: an in-scope WRITE gives DENY with *deny
   TRUE; an out-of-scope WRITE gives LOG with *deny FALSE. */
UCHAR KsFsFailureVerdict(BOOLEAN inScope, UCHAR opClass, PBOOLEAN deny)
{
    BOOLEAN refuse = inScope && opClass != KS_FS_OP_READ;
    if (deny) *deny = refuse;
    if (refuse) return KS_VERDICT_DENY;
    return opClass == KS_FS_OP_READ ? KS_VERDICT_ALLOW : KS_VERDICT_LOG;
}

NTSTATUS KsFsQueryRequestorImage(PEPROCESS process, PWCHAR buffer, ULONG capacity)
{
    if (!buffer || capacity == 0) return STATUS_INVALID_PARAMETER;
    /* Cleared first, so every later failure leaves an empty string. */
    buffer[0] = 0;
    if (!process) return STATUS_UNSUCCESSFUL;
    HANDLE handle = NULL;
    /* A kernel handle with limited query access is opened only to probe the size of the image
       name, and is closed right after the probe. */
    NTSTATUS status = ObOpenObjectByPointer(process, OBJ_KERNEL_HANDLE, NULL, PROCESS_QUERY_LIMITED_INFORMATION,
                                            *PsProcessType, KernelMode, &handle);
    if (!NT_SUCCESS(status)) return status;
    ULONG size = 0;
    (VOID)ZwQueryInformationProcess(handle, ProcessImageFileNameWin32, NULL, 0, &size);
    ZwClose(handle);
    /* A zero size, or one over KS_FS_REQUESTOR_MAX_NAME_BYTES, ends the query before the path is
       fetched. */
    if (size < 1 || size > KS_FS_REQUESTOR_MAX_NAME_BYTES) return STATUS_UNSUCCESSFUL;
    /* The drive form gets "\??\" in front, as creator patterns are written. */
    ULONG length = 0;
    /* One unit of capacity is held back for the terminator written at buffer[length]; an empty
       path counts as a failure. */
    status = KsQueryProcessImagePath(process, buffer, capacity - 1, &length);
    if (!NT_SUCCESS(status)) {
        buffer[0] = 0;
        return status;
    }
    buffer[length] = 0;
    return length == 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

VOID KsFsCountNameInfoFailure(NTSTATUS status)
{
    /* Bucket 7 is the starting value and the one the log below treats as unclassified; the
       mapping's return value is ignored. */
    ULONG bucket = 7;
    (VOID)KsFsStatusToReason(status, &bucket);
    InterlockedIncrement(&g_KsFs.name_info_failures[bucket]);
    /* The log counter keeps rising past KS_FS_UNCLASSIFIED_LOG_LIMIT, so only the first 16
       unclassified failures after START resets it are logged, while the bucket count rises every
       time. */
    if (bucket == 7 && InterlockedIncrement(&g_KsFs.unclassified_logged) <= KS_FS_UNCLASSIFIED_LOG_LIMIT) {
        KsLog(KS_LOG_ERROR, "keelstone-fs: name-info query failed with unclassified NTSTATUS 0x%08x (bucket 7)\n",
              status);
    }
}
