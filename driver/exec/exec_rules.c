/* ostrikex rule evaluation: which rules apply to a process creation, which one decides, and the
 * list a new tracker entry keeps. Each enabled rule's pattern sets are matched at most once per
 * creation. Runs at PASSIVE_LEVEL in the creating thread; allocates nothing. */
#include "driver/exec/exec_policy.h"

/* One applicable rule as found: its index into the rule table of the snapshot it was found in, its
   rule_id for ordering, and whether it came from the creator's list. An inherited candidate may
   index an older snapshot than the installed one. */
typedef struct KsExecCandidate {
    ULONG index;
    ULONG rule_id;
    BOOLEAN inherited;
} KsExecCandidate;

/* Whether one pattern of [first, first + count) matches the subject; indexes outside the
 * pattern table match nothing. */
static BOOLEAN KsExecAnyPatternMatches(const KsExecPolicySnapshot* s, ULONG first, ULONG count, PCWSTR subject,
                                       ULONG length)
{
    for (ULONG j = 0; j < count; ++j) {
        /* The index is widened to 64 bits so first + j cannot wrap below pattern_count. A range
           that runs past the table still has its in-range patterns tried before the loop gives up. */
        ULONG64 index = (ULONG64)first + j;
        if (index >= s->pattern_count) return FALSE;
        const KsExecSnapshotPattern* p = &s->patterns[index];
        if (KsGlobMatch(p->text, p->length, subject, length, TRUE)) return TRUE;
    }
    return FALSE;
}

/* Stable insertion sort by rule_id: equal ids keep the order they were found in. */
static VOID KsExecSortCandidates(KsExecCandidate* c, ULONG n)
{
    /* Insertion sort with a strict greater-than, so equal ids never swap. For example, found [4
       inherited, 4 own] stays in that order. n never exceeds KS_EXEC_MAX_RULES_KEPT, so the
       quadratic cost is bounded. */
    for (ULONG i = 1; i < n; ++i) {
        KsExecCandidate key = c[i];
        ULONG j = i;
        while (j > 0 && c[j - 1].rule_id > key.rule_id) {
            c[j] = c[j - 1];
            --j;
        }
        c[j] = key;
    }
}

VOID KsExecEvaluateRules(const KsExecPolicySnapshot* installed, const KsExecPolicySnapshot* creatorSnapshot,
                         const ULONG* creatorRules, ULONG creatorRuleCount, PCWSTR creatorImage, ULONG creatorLength,
                         PCWSTR image, ULONG imageLength, BOOLEAN creatorInTree, KsExecEvalResult* result)
{
    /* Zeroing first means a null installed snapshot returns with verdict 0, applied FALSE, rule_id
       0 and an empty list. */
    RtlZeroMemory(result, sizeof *result);
    if (!installed) return;
    /* Stays the verdict unless some rule below wins. */
    result->verdict = installed->default_action;
    KsExecCandidate stored[KS_EXEC_MAX_RULES_KEPT];
    ULONG storedCount = 0;
    ULONG inheritedCount = 0;
    BOOLEAN haveWinner = FALSE;
    ULONG winnerId = 0;
    UCHAR winnerAction = 0;

    /* 1. Rules the creator passes on, without any path test. */
    if (creatorSnapshot && creatorRules) {
        if (creatorRuleCount > KS_EXEC_MAX_RULES_KEPT) creatorRuleCount = KS_EXEC_MAX_RULES_KEPT;
        for (ULONG k = 0; k < creatorRuleCount; ++k) {
            ULONG index = creatorRules[k];
            /* The creator's indexes are checked against the creator's own snapshot, which may
               differ from the installed one after a policy push. */
            if (index >= creatorSnapshot->rule_count) continue;
            const KsExecSnapshotRule* rule = &creatorSnapshot->rules[index];
            /* An inherited rule needs no parent or child match, only to be enabled and flagged for
               descendants. */
            if (!rule->enabled || !(rule->flags & KS_EXEC_RULE_INHERIT_TO_DESCENDANTS)) continue;
            /* The strict less-than makes the first rule found among equal ids win, and inherited
               rules are always found before own ones. */
            if (!haveWinner || rule->rule_id < winnerId) {
                haveWinner = TRUE;
                winnerId = rule->rule_id;
                winnerAction = rule->action;
            }
            /* The winner is chosen before the storage check, so a rule found past the cap still
               decides and only sets overflow. With 17 matching rules in table order 40 down to 24,
               ids 40..25 are stored and 24 decides. */
            if (storedCount < KS_EXEC_MAX_RULES_KEPT) {
                stored[storedCount].index = index;
                stored[storedCount].rule_id = rule->rule_id;
                stored[storedCount].inherited = TRUE;
                ++storedCount;
                ++inheritedCount;
            } else {
                result->overflow = TRUE;
            }
        }
    }
    /* Pointer equality: only when the creator's entry was made under the current snapshot are its
       indexes valid in installed->rules. */
    BOOLEAN sameSnapshot = creatorSnapshot == installed;

    /* 2. The installed policy's own rules, in table order. */
    for (ULONG i = 0; i < installed->rule_count; ++i) {
        const KsExecSnapshotRule* rule = &installed->rules[i];
        if (!rule->enabled || rule->child_count == 0) continue;
        /* Skips a rule already taken through inheritance. Only the first inheritedCount slots hold
           inherited candidates, so only those are scanned. */
        if (sameSnapshot) {
            BOOLEAN present = FALSE;
            for (ULONG k = 0; k < inheritedCount && !present; ++k) present = stored[k].index == i;
            if (present) continue;
        }
        /* A tree-scoped rule ignores its parent patterns and needs only the creator to be in the
           agent tree. */
        if (rule->flags & KS_EXEC_RULE_TREE_SCOPED) {
            if (!creatorInTree) continue;
        } else if (!KsExecAnyPatternMatches(installed, rule->parent_first, rule->parent_count, creatorImage,
                                            creatorLength)) {
            continue;
        }
        if (!KsExecAnyPatternMatches(installed, rule->child_first, rule->child_count, image, imageLength)) continue;
        if (!haveWinner || rule->rule_id < winnerId) {
            haveWinner = TRUE;
            winnerId = rule->rule_id;
            winnerAction = rule->action;
        }
        if (storedCount < KS_EXEC_MAX_RULES_KEPT) {
            stored[storedCount].index = i;
            stored[storedCount].rule_id = rule->rule_id;
            stored[storedCount].inherited = FALSE;
            ++storedCount;
        } else {
            result->overflow = TRUE;
        }
    }

    /* 3. The lowest rule_id decides; the list keeps only indexes of the installed snapshot. */
    KsExecSortCandidates(stored, storedCount);
    for (ULONG k = 0; k < storedCount; ++k) {
        /* Inherited indexes from another snapshot would point into the wrong table, so they are
           dropped. Such a rule may still have set the winner: the older-snapshot test decides by
           rule 5 yet keeps only {6}. */
        if (stored[k].inherited && !sameSnapshot) continue;
        result->indexes[result->count++] = stored[k].index;
    }
    /* applied is set only when some rule matched; otherwise the caller sees the default verdict
       with rule_id 0. */
    if (haveWinner) {
        result->applied = TRUE;
        result->verdict = winnerAction;
        result->rule_id = winnerId;
    }
}

/* Gives a process that already ran before START its rule list, with no creator image. Parent and
   child patterns are both matched against the process's own image, parent inheritance adds rules,
   and the result is the indexes sorted by rule_id; the return is their count. */
ULONG KsExecBackfillRules(const KsExecPolicySnapshot* snapshot, PCWSTR image, ULONG length, BOOLEAN inTree,
                          const KsExecPolicySnapshot* parentSnapshot, const ULONG* parentRules, ULONG parentRuleCount,
                          ULONG* indexes)
{
    if (!snapshot) return 0;
    KsExecCandidate found[KS_EXEC_MAX_RULES_KEPT];
    ULONG n = 0;
    /* The scan stops at the cap rather than flagging overflow; indexes must hold
       KS_EXEC_MAX_RULES_KEPT entries. */
    for (ULONG i = 0; i < snapshot->rule_count && n < KS_EXEC_MAX_RULES_KEPT; ++i) {
        const KsExecSnapshotRule* rule = &snapshot->rules[i];
        if (!rule->enabled) continue;
        if ((rule->flags & KS_EXEC_RULE_TREE_SCOPED) && !inTree) continue;
        /* A rule needs both parent and child patterns here, including a tree-scoped one. */
        if (rule->parent_count == 0 || rule->child_count == 0) continue;
        /* Both whole ranges must lie inside the pattern table, or the rule is skipped outright. */
        if ((ULONG64)rule->parent_first + rule->parent_count > snapshot->pattern_count ||
            (ULONG64)rule->child_first + rule->child_count > snapshot->pattern_count) {
            continue;
        }
        if (!KsExecAnyPatternMatches(snapshot, rule->parent_first, rule->parent_count, image, length)) continue;
        if (!KsExecAnyPatternMatches(snapshot, rule->child_first, rule->child_count, image, length)) continue;
        found[n].index = i;
        found[n].rule_id = rule->rule_id;
        found[n].inherited = FALSE;
        ++n;
    }
    /* Parent indexes are usable only if the parent's entry shares this snapshot pointer. */
    if (parentSnapshot == snapshot && parentRules) {
        if (parentRuleCount > KS_EXEC_MAX_RULES_KEPT) parentRuleCount = KS_EXEC_MAX_RULES_KEPT;
        for (ULONG k = 0; k < parentRuleCount && n < KS_EXEC_MAX_RULES_KEPT; ++k) {
            ULONG index = parentRules[k];
            if (index >= snapshot->rule_count) continue;
            const KsExecSnapshotRule* rule = &snapshot->rules[index];
            if (!(rule->flags & KS_EXEC_RULE_INHERIT_TO_DESCENDANTS)) continue;
            BOOLEAN present = FALSE;
            /* An index already found by path matching is not added twice. */
            for (ULONG j = 0; j < n && !present; ++j) present = found[j].index == index;
            if (present) continue;
            found[n].index = index;
            found[n].rule_id = rule->rule_id;
            found[n].inherited = TRUE;
            ++n;
        }
    }
    KsExecSortCandidates(found, n);
    for (ULONG k = 0; k < n; ++k) indexes[k] = found[k].index;
    return n;
}
