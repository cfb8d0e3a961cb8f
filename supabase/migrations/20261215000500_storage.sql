-- Two public buckets: encrypted message media and profile pictures.
-- media_files holds a 100 MiB video plus its 16-byte tag; a hosted project
-- must raise its project-wide upload limit to match.
insert into storage.buckets (id, name, public, file_size_limit, allowed_mime_types)
values
  ('media_files', 'media_files', true, 104857616, array['application/octet-stream']),
  ('avatars', 'avatars', true, 5242880, array['image/jpeg'])
on conflict (id) do update set
  name = excluded.name,
  public = excluded.public,
  file_size_limit = excluded.file_size_limit,
  allowed_mime_types = excluded.allowed_mime_types;

-- Whether a media object name is "<kind folder>/<caller>/<uuid>.enc".
create or replace function private.own_media_object(object_name text)
returns boolean
language sql
stable
set search_path = ''
as $$
  select coalesce(
    array_length(storage.foldername(object_name), 1) = 2
    and (storage.foldername(object_name))[1] in (
      'encrypted_image_messages', 'encrypted_video_messages',
      'encrypted_voice_messages', 'encrypted_document_messages')
    and (storage.foldername(object_name))[2] = (select auth.uid())::text
    and storage.filename(object_name) ~* '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\.enc$',
    false);
$$;

-- Whether an avatar object lies in the caller's own folder.
create or replace function private.own_avatar_object(object_name text)
returns boolean
language sql
stable
set search_path = ''
as $$
  select coalesce((storage.foldername(object_name))[1] = (select auth.uid())::text, false);
$$;

revoke all on function private.own_media_object(text), private.own_avatar_object(text) from public;
grant execute on function private.own_media_object(text), private.own_avatar_object(text)
  to authenticated, service_role;

-- Media: a sender writes, re-writes (upsert needs insert, select and update)
-- and deletes only its own objects.
drop policy if exists "media insert own" on storage.objects;
create policy "media insert own" on storage.objects
  for insert to authenticated
  with check (bucket_id = 'media_files' and private.own_media_object(name));
drop policy if exists "media select own" on storage.objects;
create policy "media select own" on storage.objects
  for select to authenticated
  using (bucket_id = 'media_files' and private.own_media_object(name));
drop policy if exists "media update own" on storage.objects;
create policy "media update own" on storage.objects
  for update to authenticated
  using (bucket_id = 'media_files' and private.own_media_object(name))
  with check (bucket_id = 'media_files' and private.own_media_object(name));
drop policy if exists "media delete own" on storage.objects;
create policy "media delete own" on storage.objects
  for delete to authenticated
  using (bucket_id = 'media_files' and private.own_media_object(name));

-- Avatars: every upload is a new object, so there is no update.
drop policy if exists "avatars insert own" on storage.objects;
create policy "avatars insert own" on storage.objects
  for insert to authenticated
  with check (bucket_id = 'avatars' and private.own_avatar_object(name));
drop policy if exists "avatars select own" on storage.objects;
create policy "avatars select own" on storage.objects
  for select to authenticated
  using (bucket_id = 'avatars' and private.own_avatar_object(name));
drop policy if exists "avatars delete own" on storage.objects;
create policy "avatars delete own" on storage.objects
  for delete to authenticated
  using (bucket_id = 'avatars' and private.own_avatar_object(name));
