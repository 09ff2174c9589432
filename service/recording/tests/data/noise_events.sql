-- Logged file reads for the noise analyser's tests. Each owner SID is one scene; a caller scoped
-- to that SID sees only it. Counts come from repeat_count, as coalesced rows carry them.
-- Columns: event_type, timestamp, target_path, access_mode, rule_id, action, working_mode,
-- owner_sid, repeat_count, matched_rule_id, attribution_source.

-- S-1-5-21-100: one project folder, two files of 300 reads; the rows after them must not count.
INSERT INTO event (event_type, timestamp, target_path, access_mode, rule_id, action, working_mode,
                   owner_sid, repeat_count, matched_rule_id, attribution_source) VALUES
  ('file_logged', '2026-01-01T00:00:00Z', 'C:\Users\Bob\Projects\App\src\a.ts', '0x1', 0, 'log', 1, 'S-1-5-21-100', 200, '', ''),
  ('file_logged', '2026-01-01T00:00:01Z', 'C:\Users\Bob\Projects\App\src\a.ts', '0x1', 0, 'log', 1, 'S-1-5-21-100', 100, '', 'walk_complete'),
  ('file_logged', '2026-01-01T00:00:02Z', 'C:\Users\Bob\Projects\App\src\b.ts', '0x1', 0, 'log', 1, 'S-1-5-21-100', 300, '', NULL),
  ('file_blocked', '2026-01-01T00:00:03Z', 'C:\Users\Bob\Projects\App\src\b.ts', '0x1', 0, 'deny', 1, 'S-1-5-21-100', 999, '', ''),
  ('file_logged', '2026-01-01T00:00:04Z', 'C:\Users\Bob\Projects\App\src\b.ts', '0x1', 0, 'log', 1, 'S-1-5-21-100', 999, 'rule-1', ''),
  ('file_logged', '2026-01-01T00:00:05Z', 'C:\Users\Bob\Projects\App\src\b.ts', '0x1', 0, 'log', 1, 'S-1-5-21-100', 999, '', 'walk_incomplete'),
  ('file_logged', '2026-01-01T00:00:06Z', 'C:\Users\Bob\Projects\App\src\b.ts', '0x1', 0, 'log', 1, 'S-1-5-21-100', 999, '', 'missing_audit_token'),
  ('file_logged', '2026-01-01T00:00:07Z', 'C:\Users\Bob\Projects\App\src\b.ts', '0x1', 7, 'log', 1, 'S-1-5-21-100', 999, '', ''),
  ('file_logged', '2026-01-01T00:00:08Z', 'C:\Users\Bob\Projects\App\src\b.ts', '0x2', 0, 'log', 1, 'S-1-5-21-100', 999, '', ''),
  ('file_logged', '2026-01-01T00:00:09Z', '', '0x1', 0, 'log', 1, 'S-1-5-21-100', 999, '', '');

-- S-1-5-21-101: broad folders. A four-segment folder, a generic AppData folder and a folder
-- directly inside Desktop are never proposed; one level deeper is. A UNC and a relative path
-- count in the total only; a "\??\" path counts as the drive path.
INSERT INTO event (event_type, timestamp, target_path, access_mode, rule_id, action, working_mode,
                   owner_sid, repeat_count, matched_rule_id, attribution_source) VALUES
  ('file_logged', '2026-01-01T00:01:00Z', 'C:\Work\a\b\f.txt', '0x1', 0, 'log', 1, 'S-1-5-21-101', 1000, '', ''),
  ('file_logged', '2026-01-01T00:01:01Z', 'C:\Users\Bob\AppData\Local\Temp\t1.tmp', '0x1', 0, 'log', 1, 'S-1-5-21-101', 250, '', ''),
  ('file_logged', '2026-01-01T00:01:02Z', 'C:\Users\Bob\Desktop\Stuff\x.txt', '0x1', 0, 'log', 1, 'S-1-5-21-101', 300, '', ''),
  ('file_logged', '2026-01-01T00:01:03Z', 'C:\Users\Bob\Desktop\Stuff\Deep\y.txt', '0x1', 0, 'log', 1, 'S-1-5-21-101', 300, '', ''),
  ('file_logged', '2026-01-01T00:01:04Z', '\??\C:\Users\Bob\Desktop\Stuff\Deep\z.txt', '0x1', 0, 'log', 1, 'S-1-5-21-101', 10, '', ''),
  ('file_logged', '2026-01-01T00:01:05Z', '\\server\share\f.txt', '0x1', 0, 'log', 1, 'S-1-5-21-101', 50, '', ''),
  ('file_logged', '2026-01-01T00:01:06Z', 'src\x', '0x1', 0, 'log', 1, 'S-1-5-21-101', 50, '', '');

-- S-1-5-21-102: credential folders. .ssh and 1Password folders are guarded by the fixed table;
-- the .aws folder met in the data guards every folder above it, so the project folder is
-- proposed without its parent.
INSERT INTO event (event_type, timestamp, target_path, access_mode, rule_id, action, working_mode,
                   owner_sid, repeat_count, matched_rule_id, attribution_source) VALUES
  ('file_logged', '2026-01-01T00:02:00Z', 'C:\Users\Bob\.ssh\keys\id_rsa', '0x1', 0, 'log', 1, 'S-1-5-21-102', 500, '', ''),
  ('file_logged', '2026-01-01T00:02:01Z', 'C:\Users\Bob\AppData\Roaming\1Password\data\x.db', '0x1', 0, 'log', 1, 'S-1-5-21-102', 500, '', ''),
  ('file_logged', '2026-01-01T00:02:02Z', 'E:\Work\team\proj\app\src\main.c', '0x1', 0, 'log', 1, 'S-1-5-21-102', 500, '', ''),
  ('file_logged', '2026-01-01T00:02:03Z', 'E:\Work\team\proj\app\.aws\credentials', '0x1', 0, 'log', 1, 'S-1-5-21-102', 100, '', '');
