-- A user name belongs to its account, and a direct conversation keeps its
-- two members when requests to add one arrive at once.

-- The part of user u's sign-in e-mail before "@", past the rules (the auth
-- table is the auth server's own); null when there is no such account.
create or replace function private.account_user_name(u uuid)
returns text
language sql
stable
security definer
set search_path = ''
as $$
  select nullif(split_part(a.email, '@', 1), '') from auth.users a where a.id = u;
$$;

-- Takes conversation c's row lock for the rest of the transaction. The lock
-- is of the strength an update of its other columns would take: it holds
-- off another count of c's members, not the key checks of rows that point
-- at c.
create or replace function private.lock_conversation(c uuid)
returns void
language plpgsql
volatile
security definer
set search_path = ''
as $$
begin
  perform 1 from public.conversations where id = c for no key update;
end;
$$;

revoke all on function private.account_user_name(uuid), private.lock_conversation(uuid) from public;
grant execute on function private.account_user_name(uuid), private.lock_conversation(uuid)
  to authenticated, service_role;

-- A profile carries its account's user name, whatever the case: on insert
-- it must be the sign-in e-mail's part before "@", and an update that
-- would change it touches no row. Otherwise anyone could take a name
-- before its person registers, and receive, through the user search, the
-- texts meant for them.
create or replace function private.profiles_own_user_name()
returns trigger
language plpgsql
set search_path = ''
as $$
declare
  own text;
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
  own := private.account_user_name(new.id);
  if own is null or lower(new.username) is distinct from lower(own) then
    raise exception using
      errcode = '42501',
      message = 'new row violates row-level security policy for table "profiles"';
  end if;
  return new;
end;
$$;

drop trigger if exists profiles_own_user_name on public.profiles;
create trigger profiles_own_user_name
  before insert or update on public.profiles
  for each row execute function private.profiles_own_user_name();

-- After the whole request, a direct conversation the caller added rows to
-- has at most two participant rows and one of them is the caller's. The
-- conversation's row is locked before the rows are counted: two requests
-- committing at once are counted one after the other, and the second sees
-- the first one's row (each statement here reads what is committed when it
-- starts).
create or replace function private.participants_after_request()
returns trigger
language plpgsql
set search_path = ''
as $$
declare
  counted record;
begin
  if not private.row_rules_apply() then
    return null;
  end if;
  perform private.lock_conversation(new.conversation_id);
  select * into counted from private.conversation_members(new.conversation_id);
  if counted.member_count > 2 or not counted.has_caller then
    raise exception using
      errcode = '42501',
      message = 'new row violates row-level security policy for table "participants"';
  end if;
  return null;
end;
$$;

revoke all on function private.profiles_own_user_name(), private.participants_after_request() from public;
