/* ostriknet rule lists: the rules whose application patterns match an image path (or that apply to
 * the whole agent tree), and the rules a process inherits from its creator. Runs only where paths
 * are at hand (creation, workers, backfills), never per connection. */
#include "driver/net/net_driver.h"

#include "driver/common/ks_glob.h"

static BOOLEAN KsNetListHas(const KsNetRuleList* list, ULONG index)
{
    for (ULONG i = 0; i < list->count; ++i) {
        if (list->rules[i] == index) return TRUE;
    }
    return FALSE;
}

/* Pattern strings are copied out of the pool: the pool may start at an odd offset of the blob. */
static BOOLEAN KsNetPatternMatches(const KsNetPolicySnapshot* s, ULONG patternIndex, PCWSTR path, ULONG units)
{
    ULONG offset = KsNetSnapshotPatternOffset(s, patternIndex);
    if (offset == 0 || offset >= s->string_pool_bytes) return FALSE;
    WCHAR pattern[KS_PATTERN_MAX_UNITS_WITH_NUL];
    ULONG length = 0;
    for (ULONG at = offset; at + 2 <= s->string_pool_bytes; at += 2) {
        WCHAR unit = (WCHAR)(s->string_pool[at] | (s->string_pool[at + 1] << 8));
        if (unit == 0) break;
        if (length == KS_PATTERN_MAX_UNITS_WITH_NUL) return FALSE;
        pattern[length++] = unit;
    }
    if (length == 0) return FALSE;
    return KsGlobMatch(pattern, length, path, units, TRUE);
}

VOID KsNetMatchAppRules(const KsNetPolicySnapshot* s, PCWSTR path, ULONG units, BOOLEAN inTree, KsNetRuleList* list)
{
    list->count = 0;
    list->total = 0;
    BOOLEAN treeScopedStored = FALSE;
    for (ULONG index = 0; index < s->rule_count; ++index) {
        NetPolicyRule rule;
        KsNetSnapshotRule(s, index, &rule);
        if (!rule.enabled) continue;
        BOOLEAN treeScoped = (rule.flags & KS_NET_RULE_TREE_SCOPED) != 0;
        BOOLEAN matched = FALSE;
        if (treeScoped) {
            matched = inTree;
        } else if (path && units != 0 && (ULONG64)rule.app_first + rule.app_count <= s->app_pattern_count) {
            for (ULONG i = 0; i < rule.app_count && !matched; ++i) {
                matched = KsNetPatternMatches(s, rule.app_first + i, path, units);
            }
        }
        if (!matched) continue;
        if (list->count < KS_NET_MAX_RULES_PER_PROCESS) {
            list->rules[list->count++] = index;
            list->total++;
            if (treeScoped) treeScopedStored = TRUE;
        } else if (!(treeScoped && treeScopedStored)) {
            /* The classifier's full scan covers further tree-scoped rules. */
            list->total++;
        }
    }
}

VOID KsNetInheritRules(const KsNetPolicySnapshot* s, const ULONG* rules, ULONG count, KsNetRuleList* list)
{
    for (ULONG i = 0; i < count; ++i) {
        ULONG index = rules[i];
        if (index >= s->rule_count) continue;
        NetPolicyRule rule;
        KsNetSnapshotRule(s, index, &rule);
        if (!(rule.flags & KS_NET_RULE_INHERIT_TO_DESCENDANTS) || (rule.flags & KS_NET_RULE_TREE_SCOPED)) continue;
        if (KsNetListHas(list, index)) continue;
        list->total++;
        if (list->count < KS_NET_MAX_RULES_PER_PROCESS) list->rules[list->count++] = index;
    }
}
