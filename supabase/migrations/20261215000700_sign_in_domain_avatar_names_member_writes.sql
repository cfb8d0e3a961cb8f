-- A user name belongs to the account whose e-mail is that name followed by
-- the deployment's sign-in domain, and user names are unique whatever their
-- case; avatar names are as strict as the storage server's own folders; a
-- direct conversation keeps two members whatever the transaction isolation.

-- The deployment's settings, outside the schemas the table API serves.
-- "sign_in_domain" is what the client appends to a user name to form the
-- account's e-mail (its YORV_SIGNIN_DOMAIN, "@yorv.chat" built in). A
-- deployment whose client uses another one sets it here:
--   update private.settings set value = '@example.org' where name = 'sign_in_domain';
-- Running this file again keeps a value set so.
create table if not exists private.settings (
  name text not null primary key,
  value text not null
);
alter table private.settings enable row level security;
revoke all on table private.settings from public, anon, authenticated;
insert into private.settings (name, value) values ('sign_in_domain', '@yorv.chat')
on conflict (name) do nothing;

-- The sign-in domain in lower case; null when the row is gone, so that no
-- user name is anybody's rather than everybody's.
create or replace function private.sign_in_domain()
returns text
language sql
stable
security definer
set search_path = ''
as $$
  select lower(s.value) from private.settings s where s.name = 'sign_in_domain';
$$;

-- Account u's auth e-mail in lower case, past the rules (the auth table is
-- the auth server's own); null when there is no such account.
create or replace function private.account_email(u uuid)
returns text
language sql
stable
security definer
set search_path = ''
as $$
  select lower(a.email) from auth.users a where a.id = u;
$$;

revoke all on function private.sign_in_domain(), private.account_email(uuid) from public;
grant execute on function private.sign_in_domain(), private.account_email(uuid) to authenticated, service_role;

-- A profile carries its account's user name, whatever the case: on insert
-- the account's e-mail must be exactly the name followed by the sign-in
-- domain (the part before "@" alone is not enough, as the auth server takes
-- any domain), and an update that would change it touches no row.
-- Otherwise anyone could take a name before its person registers, and
-- receive, through the user search, the texts meant for them.
create or replace function private.profiles_own_user_name()
returns trigger
language plpgsql
set search_path = ''
as $$
begin
  if not private.row_rules_apply() then
    return new;
  end if;
  if tg_op = 'UPDATE' then
    if new.username is distinct from old.username then
      return null;
    end if;
    return new;
  end if;
  if new.username = ''
     or private.account_email(new.id) is distinct from lower(new.username) || private.sign_in_domain() then
    raise exception using
      errcode = '42501',
      message = 'new row violates row-level security policy for table "profiles"';
  end if;
  return new;
end;
$$;

revoke all on function private.profiles_own_user_name() from public;
drop function if exists private.account_user_name(uuid);

-- User names are unique without regard to case. Rows an older rule let in
-- may differ only in case ("bob" beside "Bob"); which one keeps the name is
-- the project owner's decision, so this migration then stops, names them and
-- changes nothing: rename or remove all but one of each and push again.
do $$
declare
  clashes text;
begin
  select string_agg(names, '; ') into clashes
  from (
    select string_agg(p.username || ' (' || p.id || ')', ' / ' order by p.created_at) as names
    from public.profiles p
    group by lower(p.username)
    having count(*) > 1
  ) as clashing;
  if clashes is not null then
    raise exception using
      errcode = '23505',
      message = 'profiles hold user names that differ only in case: ' || clashes,
      hint = 'rename or remove all but one profile of each, then apply the migrations again';
  end if;
end
$$;
create unique index if not exists profiles_username_lower_key on public.profiles (lower(username));

-- Whether an avatar object lies in the caller's own folder, as the local
-- backend and the storage server's key rules read it: the first folder is
-- the caller's id, no folder or name is empty, "." or "..", and the whole
-- name is at most 1024 bytes (the object stores' key limit).
create or replace function private.own_avatar_object(object_name text)
returns boolean
language sql
stable
set search_path = ''
as $$
  select coalesce(
    octet_length(object_name) <= 1024
    and array_length(string_to_array(object_name, '/'), 1) >= 2
    and (string_to_array(object_name, '/'))[1] = (select auth.uid())::text
    and not ('' = any (string_to_array(object_name, '/'))
             or '.' = any (string_to_array(object_name, '/'))
             or '..' = any (string_to_array(object_name, '/'))),
    false);
$$;

-- The participant count holds whatever the isolation: the conversation's
-- row is written, not only locked, before its members are counted. Two
-- requests adding a member at once then conflict on it: under READ
-- COMMITTED the second waits and counts the first one's row (42501); under
-- REPEATABLE READ or SERIALIZABLE, where its snapshot could not see that
-- row, it fails with a serialization failure (40001) instead of counting.
create or replace function private.lock_conversation(c uuid)
returns void
language plpgsql
volatile
security definer
set search_path = ''
as $$
begin
  update public.conversations set is_group = is_group where id = c;
end;
$$;
