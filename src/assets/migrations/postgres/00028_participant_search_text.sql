-- +migrate Up
-- A folded search text per registration, written by the server (see core/search_text):
-- names, e-mail and phone without letter case in Russian and Latin alike (A–Z and А–Я to
-- lower case, Ё and ё to е; the phone's digits). Stored rows get it here, folded exactly
-- so; the change counters and stamps are left alone (nothing of the registration changed).
ALTER TABLE events_participants ADD COLUMN search_text TEXT NOT NULL DEFAULT '';
ALTER TABLE events_participants DISABLE TRIGGER USER;
UPDATE events_participants SET search_text = translate(COALESCE(first_name, ''), 'ABCDEFGHIJKLMNOPQRSTUVWXYZАБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯЁё', 'abcdefghijklmnopqrstuvwxyzабвгдежзийклмнопрстуфхцчшщъыьэюяее') || ' ' || translate(COALESCE(last_name, ''), 'ABCDEFGHIJKLMNOPQRSTUVWXYZАБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯЁё', 'abcdefghijklmnopqrstuvwxyzабвгдежзийклмнопрстуфхцчшщъыьэюяее') || ' ' || translate(COALESCE(sur_name, ''), 'ABCDEFGHIJKLMNOPQRSTUVWXYZАБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯЁё', 'abcdefghijklmnopqrstuvwxyzабвгдежзийклмнопрстуфхцчшщъыьэюяее') || ' ' || translate(COALESCE(email, ''), 'ABCDEFGHIJKLMNOPQRSTUVWXYZАБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯЁё', 'abcdefghijklmnopqrstuvwxyzабвгдежзийклмнопрстуфхцчшщъыьэюяее') || ' ' || regexp_replace(COALESCE(phone, ''), '[ ()+.-]', '', 'g');
ALTER TABLE events_participants ENABLE TRIGGER USER;

-- +migrate Down
ALTER TABLE events_participants DROP COLUMN search_text;
