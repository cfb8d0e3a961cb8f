-- A profile's user name and display name have bounded lengths, as the local
-- backend bounds them: a pattern search over the user directory then costs
-- at most the patterns' length times these, however a profile was written.
-- The client itself keeps user names to 30 characters and display names to
-- 50. And the API roles get the statement timeouts of a hosted project, so
-- that no request holds the database past them.

-- Rows an older rule let in may be longer. What becomes of them is the
-- project owner's decision, so this migration then stops, names them and
-- changes nothing: shorten or remove them and push again.
do $$
declare
  too_long text;
begin
  select string_agg(p.id::text || ' (user name ' || char_length(p.username) || ', display name '
                    || coalesce(char_length(p.display_name), 0) || ' characters)', '; ' order by p.created_at)
    into too_long
  from public.profiles p
  where char_length(p.username) > 64 or char_length(p.display_name) > 100;
  if too_long is not null then
    raise exception using
      errcode = '23514',
      message = 'profiles hold user names over 64 or display names over 100 characters: ' || too_long,
      hint = 'shorten or remove those profiles, then apply the migrations again';
  end if;
end
$$;

do $$
begin
  if not exists (select 1 from pg_constraint
                 where conrelid = 'public.profiles'::regclass and conname = 'profiles_username_length') then
    alter table public.profiles
      add constraint profiles_username_length check (char_length(username) <= 64);
  end if;
  if not exists (select 1 from pg_constraint
                 where conrelid = 'public.profiles'::regclass and conname = 'profiles_display_name_length') then
    alter table public.profiles
      add constraint profiles_display_name_length check (char_length(display_name) <= 100);
  end if;
end
$$;

-- The table API runs each request under the role of its token with that
-- role's settings, so these end any one statement past them (57014, which
-- the table API answers with 500). They are the hosted defaults, set here so
-- that every deployment has them.
alter role anon set statement_timeout = '3s';
alter role authenticated set statement_timeout = '8s';
