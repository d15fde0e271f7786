// Pages and panels a user opens later are fetched when first shown, so the chunks loaded at start hold only
// what the sign-in view and the main layout need. While a chunk loads its place shows a spinner.
import { defineAsyncComponent, defineComponent, h, type Component } from 'vue'
import { LoaderCircle } from 'lucide-vue-next'

// page: covers the window like the page it stands for; side: the search/pins column at the right;
// panel: a block in the flow of its column; pop: a small popover.
export type LazyKind = 'page' | 'side' | 'panel' | 'pop'

function placeholder(kind: LazyKind, failed: boolean): Component {
  return defineComponent({
    name: failed ? 'LazyFailed' : 'LazyLoading',
    setup: () => () =>
      h('div', { class: ['lazy-state', kind, { failed }], role: 'status', 'aria-live': 'polite' }, [
        failed ? null : h(LoaderCircle, { class: 'spin', size: kind === 'pop' ? 16 : 20 }),
        h('span', failed ? 'Не удалось загрузить, попробуйте ещё раз' : 'Загрузка…'),
      ]),
  })
}

export function lazy(loader: () => Promise<{ default: Component } | Component>, kind: LazyKind): Component {
  return defineAsyncComponent({
    loader: loader as () => Promise<Component>,
    loadingComponent: placeholder(kind, false),
    errorComponent: placeholder(kind, true),
    // the spinner shows at once: a later one would flash in after a slow first frame
    delay: 0,
  })
}
