-- +migrate Up
-- A folded search text per registration, written by the server (see core/search_text):
-- names, e-mail and phone without letter case in Russian and Latin alike (A–Z and А–Я to
-- lower case, Ё and ё to е; the phone's digits). Stored rows get it here, folded exactly
-- so; the change counters and stamps are left alone (nothing of the registration changed).
ALTER TABLE events_participants ADD COLUMN search_text TEXT NOT NULL DEFAULT '';
DROP TRIGGER events_participants_rev;
UPDATE events_participants SET search_text = lower(COALESCE(first_name, '')) || ' ' || lower(COALESCE(last_name, '')) || ' ' || lower(COALESCE(sur_name, '')) || ' ' || lower(COALESCE(email, '')) || ' ' || replace(replace(replace(replace(replace(replace(COALESCE(phone, ''), ' ', ''), '-', ''), '(', ''), ')', ''), '+', ''), '.', '');
-- lower() knows ASCII only: Cyrillic capitals (and ё) a letter at a time.
UPDATE events_participants SET search_text = replace(search_text, 'А', 'а') WHERE instr(search_text, 'А') > 0;
UPDATE events_participants SET search_text = replace(search_text, 'Б', 'б') WHERE instr(search_text, 'Б') > 0;
UPDATE events_participants SET search_text = replace(search_text, 'В', 'в') WHERE instr(search_text, 'В') > 0;
UPDATE events_participants SET search_text = replace(search_text, 'Г', 'г') WHERE instr(search_text, 'Г') > 0;
UPDATE events_participants SET search_text = replace(search_text, 'Д', 'д') WHERE instr(search_text, 'Д') > 0;
UPDATE events_participants SET search_text = replace(search_text, 'Е', 'е') WHERE instr(search_text, 'Е') > 0;
UPDATE events_participants SET search_text = replace(search_text, 'Ж', 'ж') WHERE instr(search_text, 'Ж') > 0;
UPDATE events_participants SET search_text = replace(search_text, 'З', 'з') WHERE instr(search_text, 'З') > 0;
UPDATE events_participants SET search_text = replace(search_text, 'И', 'и') WHERE instr(search_text, 'И') > 0;
UPDATE events_participants SET search_text = replace(search_text, 'Й', 'й') WHERE instr(search_text, 'Й') > 0;
UPDATE events_participants SET search_text = replace(search_text, 'К', 'к') WHERE instr(search_text, 'К') > 0;
UPDATE events_participants SET search_text = replace(search_text, 'Л', 'л') WHERE instr(search_text, 'Л') > 0;
UPDATE events_participants SET search_text = replace(search_text, 'М', 'м') WHERE instr(search_text, 'М') > 0;
UPDATE events_participants SET search_text = replace(search_text, 'Н', 'н') WHERE instr(search_text, 'Н') > 0;
UPDATE events_participants SET search_text = replace(search_text, 'О', 'о') WHERE instr(search_text, 'О') > 0;
UPDATE events_participants SET search_text = replace(search_text, 'П', 'п') WHERE instr(search_text, 'П') > 0;
UPDATE events_participants SET search_text = replace(search_text, 'Р', 'р') WHERE instr(search_text, 'Р') > 0;
UPDATE events_participants SET search_text = replace(search_text, 'С', 'с') WHERE instr(search_text, 'С') > 0;
UPDATE events_participants SET search_text = replace(search_text, 'Т', 'т') WHERE instr(search_text, 'Т') > 0;
UPDATE events_participants SET search_text = replace(search_text, 'У', 'у') WHERE instr(search_text, 'У') > 0;
UPDATE events_participants SET search_text = replace(search_text, 'Ф', 'ф') WHERE instr(search_text, 'Ф') > 0;
UPDATE events_participants SET search_text = replace(search_text, 'Х', 'х') WHERE instr(search_text, 'Х') > 0;
UPDATE events_participants SET search_text = replace(search_text, 'Ц', 'ц') WHERE instr(search_text, 'Ц') > 0;
UPDATE events_participants SET search_text = replace(search_text, 'Ч', 'ч') WHERE instr(search_text, 'Ч') > 0;
UPDATE events_participants SET search_text = replace(search_text, 'Ш', 'ш') WHERE instr(search_text, 'Ш') > 0;
UPDATE events_participants SET search_text = replace(search_text, 'Щ', 'щ') WHERE instr(search_text, 'Щ') > 0;
UPDATE events_participants SET search_text = replace(search_text, 'Ъ', 'ъ') WHERE instr(search_text, 'Ъ') > 0;
UPDATE events_participants SET search_text = replace(search_text, 'Ы', 'ы') WHERE instr(search_text, 'Ы') > 0;
UPDATE events_participants SET search_text = replace(search_text, 'Ь', 'ь') WHERE instr(search_text, 'Ь') > 0;
UPDATE events_participants SET search_text = replace(search_text, 'Э', 'э') WHERE instr(search_text, 'Э') > 0;
UPDATE events_participants SET search_text = replace(search_text, 'Ю', 'ю') WHERE instr(search_text, 'Ю') > 0;
UPDATE events_participants SET search_text = replace(search_text, 'Я', 'я') WHERE instr(search_text, 'Я') > 0;
UPDATE events_participants SET search_text = replace(search_text, 'Ё', 'е') WHERE instr(search_text, 'Ё') > 0;
UPDATE events_participants SET search_text = replace(search_text, 'ё', 'е') WHERE instr(search_text, 'ё') > 0;
CREATE TRIGGER events_participants_rev AFTER UPDATE ON events_participants FOR EACH ROW
  WHEN NEW.rev = OLD.rev AND NEW.pushed_rev = OLD.pushed_rev
  BEGIN UPDATE events_participants SET rev = OLD.rev + 1 WHERE id = NEW.id; END;

-- +migrate Down
ALTER TABLE events_participants DROP COLUMN search_text;
